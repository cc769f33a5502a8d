// What a client handle holds (its servers, TLS context, identity and
// timings) and how one request is carried to the servers: each tried in
// order until one answers for good, rounds repeated with back-off.
#ifndef CORVANE_CLIENT_LIB_CLIENT_CORE_H_
#define CORVANE_CLIENT_LIB_CLIENT_CORE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "answer.h"
#include "backoff.h"
#include "corvane_client.h"
#include "exchange.h"
#include "server_address.h"

namespace corvane::client_lib {

struct ClientOptions {
  std::vector<std::string> servers;
  std::string ca_file;
  uint32_t timeout_ms = 10000;
  uint32_t backoff_initial_ms = 500;
  uint32_t backoff_max_ms = 30000;
  uint32_t renew_percent = 33;
  uint32_t renew_interval_ms = 0;
  Identity identity;
};

// How a request ended: the status, and what the last server said.
struct Outcome {
  corvane_status status = CORVANE_OK;
  int http_status = 0;
  std::string server;
  std::string code;
  std::string message;
  std::optional<LeaseAnswer> lease;            // a take's or renew's answer
  bool retry = false;                          // worth another round later
  std::chrono::steady_clock::time_point sent;  // when the request left
};

inline Outcome FailedWith(corvane_status status, std::string message) {
  Outcome o;
  o.status = status;
  o.message = std::move(message);
  return o;
}

// Waits up to the given time; false when the wait was cut short for good.
using Sleeper = std::function<bool(Millis)>;

class ClientCore {
 public:
  static Result<std::shared_ptr<ClientCore>, Outcome> Make(
      ClientOptions options);

  // One round: from `*preferred`, then the others in order. Servers that
  // stand by (503), fail or cannot be reached are skipped; `*preferred`
  // becomes the one that answered. `lease`: a 200 must carry a lease.
  Outcome Round(const Request& request, bool lease, Millis extra_time,
                size_t* preferred, Canceller* canceller) const;
  // Rounds until one ends for good or `retry` has passed, `sleep` between.
  Outcome Persist(const Request& request, bool lease, Millis extra_time,
                  Millis retry, size_t* preferred, Canceller* canceller,
                  const Sleeper& sleep) const;

  Backoff NewBackoff() const;
  const ClientOptions& options() const { return options_; }

 private:
  explicit ClientCore(ClientOptions options) : options_(std::move(options)) {}

  Outcome Once(const ServerAddress& server, const Request& request, bool lease,
               Millis extra_time, Canceller* canceller) const;

  ClientOptions options_;
  std::vector<ServerAddress> servers_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  mutable std::mutex seed_mutex_;
  mutable std::mt19937_64 seeds_;
};

}  // namespace corvane::client_lib

#endif  // CORVANE_CLIENT_LIB_CLIENT_CORE_H_
