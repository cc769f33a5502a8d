// Loading the certificate and key; the one place that touches OpenSSL for
// the server, so its exceptions stop here.
#include "http_server/tls_context.h"

#include <openssl/ssl.h>

#include <exception>

namespace corvane::http_server {
namespace ssl = boost::asio::ssl;

namespace {

// TLS 1.2 offers only forward-secret AEAD suites, for ECDSA and RSA keys:
// no static-RSA key exchange and no CBC. TLS 1.3 keeps OpenSSL's suites,
// which are all of that kind.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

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
    if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
      return Error{"cannot set the TLS 1.2 cipher suites"};
    }
    // Our order, not the client's: a client that lists a weaker suite
    // first still gets the strongest both sides have.
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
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
