// HMAC-SHA-256 through OpenSSL's one-shot HMAC(); CRYPTO_memcmp for equality.
#include "services/encryption/hmac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <limits>

namespace corvane::encryption {
namespace {

// OpenSSL reads a null key pointer as "reuse the previous key", so empty
// views get a real address.
const unsigned char* BytesOf(std::string_view s) {
  static const unsigned char kEmpty = 0;
  return s.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Result<std::string> HmacSha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (key.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return Error{"HMAC key too long"};
  }
  if (HMAC(EVP_sha256(), BytesOf(key), static_cast<int>(key.size()),
           BytesOf(data), data.size(), mac, &len) == nullptr) {
    return Error{"HMAC-SHA-256 failed"};
  }
  return std::string(reinterpret_cast<const char*>(mac), len);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace corvane::encryption
