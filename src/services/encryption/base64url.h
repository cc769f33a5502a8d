// Base64url without padding (RFC 4648 section 5), the encoding of the
// segments of an access token.
#ifndef CORVANE_SERVICES_ENCRYPTION_BASE64URL_H_
#define CORVANE_SERVICES_ENCRYPTION_BASE64URL_H_

#include <string>
#include <string_view>

#include "common/result.h"

namespace corvane::encryption {

// Encodes `bytes` with the URL-safe alphabet and no "=" padding.
std::string Base64UrlEncode(std::string_view bytes);

// Decodes unpadded base64url. Strict: refuses any character outside the
// URL-safe alphabet ("=" included), a length that no encoding produces
// (4n+1), and unused trailing bits that are not zero, so every byte string
// has exactly one accepted text.
Result<std::string> Base64UrlDecode(std::string_view text);

}  // namespace corvane::encryption

#endif  // CORVANE_SERVICES_ENCRYPTION_BASE64URL_H_
