// One HTTP/1.1 request to one server over a fresh connection (TCP, or TLS
// with the certificate checked), bounded by a deadline and cancellable from
// another thread. The only file that touches Asio, Beast and OpenSSL.
#ifndef CORVANE_CLIENT_LIB_EXCHANGE_H_
#define CORVANE_CLIENT_LIB_EXCHANGE_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "common/result.h"
#include "corvane_client.h"
#include "server_address.h"

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace corvane::client_lib {

struct Request {
  const char* method;  // "POST", "PUT", "DELETE"
  std::string target;  // "/api/..." with its query
  std::string body;    // JSON, or empty
};

struct Reply {
  int status = 0;
  std::string body;
};

struct Failure {
  corvane_status status;
  std::string message;
};

// Lets another thread end the exchange running on this one at once.
class Canceller {
 public:
  void Cancel();
  bool Cancelled() const;

 private:
  friend class Attachment;
  mutable std::mutex mutex_;
  boost::asio::io_context* running_ = nullptr;
  bool cancelled_ = false;
};

// The TLS client context: peers checked against `ca_file`, or the system's
// store when it is empty.
Result<std::shared_ptr<boost::asio::ssl::context>, Failure> MakeTlsContext(
    const std::string& ca_file);

Result<Reply, Failure> Exchange(const ServerAddress& server,
                                boost::asio::ssl::context* tls,
                                const Request& request,
                                std::chrono::steady_clock::time_point deadline,
                                Canceller* canceller);

}  // namespace corvane::client_lib

#endif  // CORVANE_CLIENT_LIB_EXCHANGE_H_
