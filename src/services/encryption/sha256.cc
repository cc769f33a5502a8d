// SHA-256 over OpenSSL's one-shot digest.
#include "services/encryption/sha256.h"

#include <openssl/evp.h>

namespace corvane::encryption {

namespace {

// The algorithm fetched once: given by name on every call, OpenSSL looks
// it up in its provider tables under a lock each time (on every take).
const EVP_MD* Algorithm() {
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched ? fetched : EVP_sha256();
}

}  // namespace

std::string Sha256(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, Algorithm(), nullptr);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(2 * len, '0');
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace corvane::encryption
