// Carrying a request to the servers: which answers end a round, which skip
// to the next server, which are worth another round after a back-off.
#include "client_core.h"

#include <boost/asio/ssl/context.hpp>
#include <chrono>

namespace corvane::client_lib {
namespace {

using Clock = std::chrono::steady_clock;

// Carries a request to the configured servers and decides when to give up. Persist repeats rounds
// with a back-off until its retry time is spent, Round walks the servers from the preferred one,
// and Once makes a single exchange and turns the reply into an Outcome. Classify supplies the two
// decisions they share: whether an answer ends the round, and whether another round is worthwhile.
enum class Next { kDone, kStop, kSkip };

// `next` steers the walk over servers and `retry` the repeat of rounds, independently: a 409 ends
// the round at once yet is worth another after a wait.
struct Verdict {
  corvane_status status;
  Next next;
  bool retry;
};

Verdict Classify(int http_status) {
  if (http_status >= 200 && http_status < 300) {
    return {CORVANE_OK, Next::kDone, false};
  }
  switch (http_status) {
    case 409:  // an active server answered: its pool is full
      return {CORVANE_E_NO_SEAT, Next::kStop, true};
    case 503:  // a standby, or a server that cannot save changes now
      return {CORVANE_E_UNAVAILABLE, Next::kSkip, true};
    case 400:
      return {CORVANE_E_REJECTED, Next::kStop, false};
    case 403:
      return {CORVANE_E_FORBIDDEN, Next::kStop, false};
    case 404:
      return {CORVANE_E_NOT_FOUND, Next::kStop, false};
    case 429:
      return {CORVANE_E_TOO_MANY, Next::kStop, false};
    default:
      // A 502 moves on to the next server and may be retried, while something like a 302 ends the
      // call, though both report CORVANE_E_SERVER.
      if (http_status >= 500) return {CORVANE_E_SERVER, Next::kSkip, true};
      return {CORVANE_E_SERVER, Next::kStop, false};
  }
}

// Of the servers skipped in a round, the one whose failure says most.
int Rank(corvane_status status) {
  switch (status) {
    case CORVANE_E_UNAVAILABLE:
      return 6;
    case CORVANE_E_SERVER:
      return 5;
    case CORVANE_E_PROTOCOL:
      return 4;
    case CORVANE_E_TLS:
      return 3;
    case CORVANE_E_TIMEOUT:
      return 2;
    default:
      return 1;
  }
}

}  // namespace

Result<std::shared_ptr<ClientCore>, Outcome> ClientCore::Make(
    ClientOptions options) {
  std::shared_ptr<ClientCore> core(new ClientCore(std::move(options)));
  bool any_tls = false;
  for (const std::string& url : core->options_.servers) {
    Result<ServerAddress> parsed = ParseServerAddress(url);
    if (!parsed) {
      return FailedWith(CORVANE_E_INVALID_ARGUMENT, parsed.error().message);
    }
    any_tls = any_tls || parsed->tls;
    core->servers_.push_back(std::move(*parsed));
  }
  if (core->servers_.empty()) {
    return FailedWith(CORVANE_E_INVALID_ARGUMENT, "no server address given");
  }
  // With only plain addresses no context is built, and the CA file is not looked at.
  if (any_tls) {
    auto tls = MakeTlsContext(core->options_.ca_file);
    if (!tls) {
      return FailedWith(tls.error().status, tls.error().message);
    }
    core->tls_ = std::move(*tls);
  }
  core->seeds_.seed(std::random_device{}());
  return core;
}

Backoff ClientCore::NewBackoff() const {
  // The calls share one seed generator, and drawing from it changes it. Each Backoff then has its
  // own generator, so no lock is held while waiting.
  std::lock_guard lock(seed_mutex_);
  return Backoff(Millis(options_.backoff_initial_ms),
                 Millis(options_.backoff_max_ms), seeds_());
}

Outcome ClientCore::Once(const ServerAddress& server, const Request& request,
                         bool lease, Millis extra_time,
                         Canceller* canceller) const {
  const auto deadline = Clock::now() + Millis(options_.timeout_ms) + extra_time;
  Outcome o;
  o.server = server.text;
  // Read before the exchange, so a time measured from it includes the time spent on the network.
  o.sent = Clock::now();
  auto reply = Exchange(server, server.tls ? tls_.get() : nullptr, request,
                        deadline, canceller);
  if (!reply) {
    o.status = reply.error().status;
    o.message = reply.error().message;
    // No HTTP status was received, which Round takes as a reason to try the next server. TLS and
    // memory failures get no further round.
    o.retry = o.status != CORVANE_E_TLS && o.status != CORVANE_E_NO_MEMORY;
    return o;
  }
  o.http_status = reply->status;
  const Verdict verdict = Classify(reply->status);
  o.status = verdict.status;
  o.retry = verdict.retry;
  if (verdict.status != CORVANE_OK) {
    ErrorBody body = ParseErrorBody(reply->body);
    o.code = std::move(body.code);
    o.message = body.message.empty() ? "answer " + std::to_string(reply->status)
                                     : std::move(body.message);
  } else if (lease) {
    Result<LeaseAnswer> parsed = ParseLeaseAnswer(reply->body);
    if (!parsed) {
      o.status = CORVANE_E_PROTOCOL;
      o.message = parsed.error().message;
      o.retry = true;
    } else {
      o.lease = std::move(*parsed);
    }
  }
  return o;
}

Outcome ClientCore::Round(const Request& request, bool lease, Millis extra_time,
                          size_t* preferred, Canceller* canceller) const {
  const size_t n = servers_.size();
  // An index out of range falls back to the first server. With three servers and a start at 2, the
  // order is 2, 0, 1.
  const size_t first = *preferred < n ? *preferred : 0;
  std::optional<Outcome> worst;
  for (size_t i = 0; i < n; ++i) {
    const size_t at = (first + i) % n;
    Outcome o = Once(servers_[at], request, lease, extra_time, canceller);
    // A malformed lease answer needs its own test, because its HTTP status is a 2xx and Classify
    // alone would end the round.
    const bool skip = o.status != CORVANE_OK &&
                      (o.http_status == 0 || o.status == CORVANE_E_PROTOCOL ||
                       Classify(o.http_status).next == Next::kSkip);
    // An answer such as a 409 also makes its server the preferred one, not just a success.
    if (!skip) {
      *preferred = at;
      return o;
    }
    if (canceller != nullptr && canceller->Cancelled()) return o;
    // A tie keeps the earlier failure. If the servers give a network error, a 503 and a timeout,
    // the 503 is returned, and its `retry` flag decides about another round.
    if (!worst || Rank(o.status) > Rank(worst->status)) worst = std::move(o);
  }
  // Make refuses an empty server list, so the loop has run and `worst` is set.
  return std::move(*worst);
}

Outcome ClientCore::Persist(const Request& request, bool lease,
                            Millis extra_time, Millis retry, size_t* preferred,
                            Canceller* canceller, const Sleeper& sleep) const {
  const auto deadline = Clock::now() + retry;
  Backoff backoff = NewBackoff();
  for (;;) {
    Outcome o = Round(request, lease, extra_time, preferred, canceller);
    if (o.status == CORVANE_OK || !o.retry) return o;
    const auto left =
        std::chrono::duration_cast<Millis>(deadline - Clock::now());
    // A `retry` of 0 gives exactly one round. The deadline is checked between rounds and does not
    // cut one short.
    if (left.count() <= 0) return o;
    // The wait is capped at the time left: with 300 ms left and a back-off of 800, it sleeps 300
    // and makes one more round. A false from `sleep` ends the call with the last outcome.
    if (!sleep(std::min(backoff.Next(), left))) return o;
  }
}

}  // namespace corvane::client_lib
