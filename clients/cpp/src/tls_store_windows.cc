// The system's trusted authorities on Windows: OpenSSL knows no Windows
// store, so the certificates of "ROOT" are copied into the context's store.
#include <windows.h>
// After windows.h.
#include <wincrypt.h>

#include "tls_store.h"

namespace corvane::client_lib {

Status<> LoadSystemStore(SSL_CTX* ctx) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return Error{"cannot open the ROOT certificate store"};
  X509_STORE* trusted = SSL_CTX_get_cert_store(ctx);
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 =
        d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) continue;
    X509_STORE_add_cert(trusted, x509);  // fails only on a duplicate
    X509_free(x509);
  }
  CertCloseStore(store, 0);
  return OkStatus();
}

}  // namespace corvane::client_lib
