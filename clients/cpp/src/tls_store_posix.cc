// The system's trusted authorities on Linux: OpenSSL's default file and
// directory (Debian's ca-certificates).
#include "tls_store.h"

namespace corvane::client_lib {

Status<> LoadSystemStore(SSL_CTX* ctx) {
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return Error{"cannot load the system's certificate store"};
  }
  return OkStatus();
}

}  // namespace corvane::client_lib
