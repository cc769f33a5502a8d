// Server: listens on one port over HTTP or HTTPS and serves the router's
// chain on a pool of threads, one request at a time per connection.
#ifndef CORVANE_HTTP_SERVER_SERVER_H_
#define CORVANE_HTTP_SERVER_SERVER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "http_server/router.h"
#include "http_server/settings.h"

namespace boost::asio::ssl {
class context;
}

namespace corvane::http_server {

// A certificate and key loaded and checked, ready for new handshakes.
struct TlsCredentials {
  std::shared_ptr<boost::asio::ssl::context> context;
};

struct ListenError {
  // kTls: the certificate or key could not be loaded. kOther: anything else,
  // such as a port already in use.
  enum Kind { kTls, kOther };
  Kind kind = kOther;
  std::string text;
};

class Server {
 public:
  Server(Settings settings, Router router);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and serves until Stop(); blocks. Call once. The server logs
  // nothing: the caller reports a failure.
  Status<ListenError> Listen();
  // Makes Listen() return; safe from any thread, also before Listen().
  void Stop();
  // Loads and checks a certificate chain and its key (PEM files); the error
  // text names the file and the reason.
  static Result<TlsCredentials> LoadTlsCredentials(const std::string& cert_path,
                                                   const std::string& key_path);
  // New handshakes use `credentials`; open connections keep theirs.
  void UseTlsCredentials(TlsCredentials credentials);
  // Requests from here on (on open connections too) take the client address
  // through these trusted proxies (canonical texts); safe from any thread.
  void SetTrustedProxies(std::vector<std::string> proxies);

  // The bound port once listening (useful with port 0), else 0.
  uint16_t BoundPort() const;
  // Blocks until Listen() is serving (true) or has failed or stopped (false).
  bool WaitUntilListening();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::http_server

#endif  // CORVANE_HTTP_SERVER_SERVER_H_
