// Settings of the HTTP server: where and how it listens, the trusted reverse
// proxies of the client address rule, and the one error handler.
#ifndef CORVANE_HTTP_SERVER_SETTINGS_H_
#define CORVANE_HTTP_SERVER_SETTINGS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "http_server/handler.h"

namespace corvane::http_server {

inline constexpr size_t kHeaderLimit = 4096;
inline constexpr size_t kBodyLimit = 4 * 1024 * 1024;
inline constexpr size_t kDefaultMaxConnections = 262144;

using ErrorHandler = std::function<void(Context&, const HandlerError&)>;

struct Settings {
  uint16_t port = 0;
  // false: IPv4 only. true: one dual-stack socket for IPv4 and IPv6.
  bool enable_ipv6 = false;
  // Empty: all interfaces of the chosen family. Tests bind to loopback.
  std::string bind_address;
  bool tls = false;
  std::string cert_path;  // PEM certificate chain
  std::string key_path;   // PEM private key
  // Canonical address texts; empty means no connection is a trusted proxy.
  std::vector<std::string> trusted_proxies;
  std::string forwarded_header = "X-Forwarded-For";
  // Called for every error a handler returns and for the request faults the
  // server detects itself (431, 413, 400). Unset: a plain-text answer.
  ErrorHandler error_handler;
  // Worker threads; 0 means one per hardware thread.
  size_t threads = 0;
  // Connections served at once; accepting pauses while at the cap.
  size_t max_connections = kDefaultMaxConnections;
};

}  // namespace corvane::http_server

#endif  // CORVANE_HTTP_SERVER_SETTINGS_H_
