// The per-process secret that signs admin access tokens. Made once at start,
// held only in memory, never logged, written or sent: every token dies with
// the process that issued it.
#ifndef CORVANE_SERVICES_CONFIG_TOKEN_SECRET_H_
#define CORVANE_SERVICES_CONFIG_TOKEN_SECRET_H_

#include <string>

#include "common/result.h"

namespace corvane::config {

// A fresh secret: 32 bytes from the OS random source, then a random v4 UUID
// in canonical text, then the local time with fractional seconds, UTC
// offset, zone and a monotonic clock reading. Fails when randomness is not
// available.
Result<std::string> MakeAccessTokenSecret();

// Makes the process-wide secret; call once at start, before other threads.
// Later calls keep the first secret. A failure means the process must stop.
Status<> InitAccessTokenSecret();

// The secret made by InitAccessTokenSecret; empty before it succeeded, and
// tokens are never signed or accepted under an empty secret.
const std::string& AccessTokenSecret();

}  // namespace corvane::config

#endif  // CORVANE_SERVICES_CONFIG_TOKEN_SECRET_H_
