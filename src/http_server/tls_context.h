// The TLS context of an HTTPS listener: a PEM certificate chain and its
// private key, TLS 1.2 as the lowest version. Internal to the framework.
#ifndef CORVANE_HTTP_SERVER_TLS_CONTEXT_H_
#define CORVANE_HTTP_SERVER_TLS_CONTEXT_H_

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "common/result.h"

namespace corvane::http_server {

// Fails with the reason when a file is missing or unreadable, holds no PEM
// data, or the key does not belong to the certificate.
Result<std::unique_ptr<boost::asio::ssl::context>> MakeTlsContext(
    const std::string& cert_path, const std::string& key_path);

}  // namespace corvane::http_server

#endif  // CORVANE_HTTP_SERVER_TLS_CONTEXT_H_
