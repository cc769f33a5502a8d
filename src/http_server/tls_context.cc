// Loading the certificate and key; the one place that touches OpenSSL for
// the server, so its exceptions stop here.
#include "http_server/tls_context.h"

#include <openssl/ssl.h>

#include <exception>

namespace corvane::http_server {
namespace ssl = boost::asio::ssl;

namespace {

Error LoadError(const std::string& what, const std::string& path,
                const boost::system::error_code& ec) {
  return Error{what + " " + path + ": " + ec.message()};
}

}  // namespace

Result<std::unique_ptr<ssl::context>> MakeTlsContext(
    const std::string& cert_path, const std::string& key_path) {
  try {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = ctx->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
      return Error{"cannot require TLS 1.2"};
    }
    ctx->set_options(ssl::context::default_workarounds |
                     ssl::context::single_dh_use);
    boost::system::error_code ec;
    ctx->use_certificate_chain_file(cert_path, ec);
    if (ec) return LoadError("certificate", cert_path, ec);
    ctx->use_private_key_file(key_path, ssl::context::pem, ec);
    if (ec) return LoadError("private key", key_path, ec);
    if (SSL_CTX_check_private_key(native) != 1) {
      return Error{"private key " + key_path +
                   " does not match the certificate " + cert_path};
    }
    return ctx;
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
}

}  // namespace corvane::http_server
