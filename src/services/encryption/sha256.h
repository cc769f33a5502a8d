// SHA-256 digests as 64 upper-case hexadecimal digits.
#ifndef CORVANE_SERVICES_ENCRYPTION_SHA256_H_
#define CORVANE_SERVICES_ENCRYPTION_SHA256_H_

#include <string>
#include <string_view>

namespace corvane::encryption {

// SHA-256 of the bytes of `text`, as 64 upper-case hex digits.
std::string Sha256(std::string_view text);

}  // namespace corvane::encryption

#endif  // CORVANE_SERVICES_ENCRYPTION_SHA256_H_
