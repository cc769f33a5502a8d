// SHA-256 over OpenSSL's digest, with a context kept per thread.
#include "services/encryption/sha256.h"

#include <openssl/evp.h>

#include <memory>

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
  // A context per thread, started again for each digest: the one-shot
  // EVP_Digest allocates and frees one on every call (every take).
  thread_local const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(
      EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), Algorithm(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, Algorithm(), nullptr);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(2 * len, '0');
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace corvane::encryption
