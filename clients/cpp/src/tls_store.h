// The system's store of trusted certificate authorities, loaded into a TLS
// client context: OpenSSL's default paths on Linux, the "ROOT" store on
// Windows.
#ifndef CORVANE_CLIENT_LIB_TLS_STORE_H_
#define CORVANE_CLIENT_LIB_TLS_STORE_H_

#include <openssl/ssl.h>

#include "common/result.h"

namespace corvane::client_lib {

Status<> LoadSystemStore(SSL_CTX* ctx);

}  // namespace corvane::client_lib

#endif  // CORVANE_CLIENT_LIB_TLS_STORE_H_
