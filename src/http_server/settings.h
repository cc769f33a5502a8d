// Settings of the HTTP server: where and how it listens, the trusted reverse
// proxies of the client address rule, the one error handler, and the bounds
// that keep clients which do not finish what they start from crowding out
// the others.
#ifndef CORVANE_HTTP_SERVER_SETTINGS_H_
#define CORVANE_HTTP_SERVER_SETTINGS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http_server/handler.h"

namespace corvane::http_server {

inline constexpr size_t kHeaderLimit = 4096;
inline constexpr size_t kBodyLimit = 4 * 1024 * 1024;
inline constexpr size_t kDefaultMaxConnections = 262144;
inline constexpr size_t kDefaultMaxConnectionsPerIp = 256;

using ErrorHandler = std::function<void(Context&, const HandlerError&)>;

// Told of every answer sent and of connections opening and closing, on the
// serving threads: it must be quick and must not block.
class ServerObserver {
 public:
  virtual ~ServerObserver() = default;
  // `route`: the router's label index of the route that answered (see
  // Router::Labels), or -1 for a request the parser refused. `nanos`: from
  // the end of the request's head to the end of the answer's write.
  virtual void Answered(int route, int status, int64_t nanos) = 0;
  virtual void ConnectionOpened() = 0;
  virtual void ConnectionClosed() = 0;
};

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
  // Worker threads; 0 means one per processor the process may run on.
  size_t threads = 0;
  // Threads that build the answers handlers hand aside (Context::
  // AnswerAside), at a lower priority; 0 means a quarter as many as
  // `threads` (at least one).
  size_t aside_threads = 0;
  // Connections served at once; accepting pauses while at the cap. Past 90%
  // of it, or of the descriptor limit, the connections idle longest are
  // closed until fewer than 80% remain.
  size_t max_connections = kDefaultMaxConnections;
  // Connections one remote address may hold at once (trusted proxies are
  // exempt); a connection beyond it is closed at once. 0: no cap.
  size_t max_connections_per_ip = kDefaultMaxConnectionsPerIp;
  // What a client has started it must finish in time, or its connection is
  // closed: the TLS handshake, a request head once its first byte has come,
  // and the reading after a refused request before the close. A body, once
  // begun, must come at a rate: its first 64 KiB within body_deadline, each
  // further 64 KiB within body_step_deadline; and the client must take an
  // answer 64 KiB (or the whole of a shorter one) per write_step_deadline.
  // A connection idle between requests has no deadline. 0: none.
  std::chrono::milliseconds handshake_deadline{30000};
  std::chrono::milliseconds head_deadline{30000};
  std::chrono::milliseconds body_deadline{30000};
  std::chrono::milliseconds body_step_deadline{10000};
  std::chrono::milliseconds write_step_deadline{10000};
  std::chrono::milliseconds drain_deadline{5000};
  // Bytes of answers a client has not taken that the system may hold before
  // a write waits, and with it the reading of the client's next requests
  // (where the system has such a bound: Linux). 0: the system's own.
  size_t unsent_answer_limit = 1024 * 1024;
  // Bytes of request bodies one remote address may have on their way at
  // once. A body that comes whole with its head is not counted; the others
  // count by their declared length (a chunked one as it arrives) until
  // their answer is sent. A body beyond it is refused (503) and its
  // connection closed. Trusted proxies are exempt. 0: no bound.
  size_t body_bytes_per_ip = 64 * 1024 * 1024;
  // Receives the server's warning lines (connections near the limit); the
  // server has no logger of its own. Unset: they are dropped.
  std::function<void(std::string_view)> warning_log;
  // Unset: nobody is told.
  ServerObserver* observer = nullptr;
};

}  // namespace corvane::http_server

#endif  // CORVANE_HTTP_SERVER_SETTINGS_H_
