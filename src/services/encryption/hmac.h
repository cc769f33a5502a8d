// HMAC-SHA-256 and constant-time comparison over OpenSSL: the primitives
// that sign access tokens and compare secrets.
#ifndef CORVANE_SERVICES_ENCRYPTION_HMAC_H_
#define CORVANE_SERVICES_ENCRYPTION_HMAC_H_

#include <string>
#include <string_view>

#include "common/result.h"

namespace corvane::encryption {

// The 32 raw bytes of HMAC-SHA-256 of `data` under `key` (any length, empty
// included). Fails only when OpenSSL does.
Result<std::string> HmacSha256(std::string_view key, std::string_view data);

// True when `a` and `b` hold the same bytes. The time taken depends on the
// lengths only, never on where the contents differ; unequal lengths answer
// false at once.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace corvane::encryption

#endif  // CORVANE_SERVICES_ENCRYPTION_HMAC_H_
