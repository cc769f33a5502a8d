// Admin access tokens: compact JSON Web Tokens signed with HMAC-SHA-256.
// Only "HS256" is ever issued or accepted.
#ifndef CORVANE_SERVICES_ENCRYPTION_JWT_H_
#define CORVANE_SERVICES_ENCRYPTION_JWT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvane::encryption {

// The token for `username` expiring at Unix second `exp`: header
// {"alg":"HS256","typ":"JWT"}, claims {"username":...,"exp":...} in that
// order, signed under `secret`. Fails when the secret is empty or OpenSSL
// fails; never throws.
Result<std::string> SignToken(std::string_view secret,
                              std::string_view username, int64_t exp);

// True when `token` is a well-formed HS256 token signed under `secret` whose
// time claims hold at Unix second `now`: "exp" (when present and not 0) is
// not before `now`, "iat" and "nbf" (when present and not 0) are not after
// it. A time claim that is not a JSON integer within 64 bits, any algorithm
// but HS256, or an empty secret refuses the token. Never throws.
bool VerifyToken(std::string_view secret, std::string_view token, int64_t now);

}  // namespace corvane::encryption

#endif  // CORVANE_SERVICES_ENCRYPTION_JWT_H_
