// Context: one request and the response being built for it. Handlers read the
// request through it and answer through it; the server reuses one Context per
// connection, so the response buffers keep their capacity between requests.
#ifndef CORVANE_HTTP_SERVER_CONTEXT_H_
#define CORVANE_HTTP_SERVER_CONTEXT_H_

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_server/handler.h"

namespace boost::beast::http {
template <class Allocator>
class basic_fields;
}  // namespace boost::beast::http

namespace corvane::http_server {

struct Settings;
class Dispatcher;
class Router;

inline constexpr char kTextPlain[] = "text/plain; charset=utf-8";
inline constexpr char kApplicationJson[] = "application/json";

class Context {
 public:
  using Fields = boost::beast::http::basic_fields<std::allocator<char>>;

  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // --- Request ---
  std::string_view Method() const { return method_; }
  // The request target up to "?", as sent (no percent-decoding).
  std::string_view Path() const { return path_; }
  // The text after "?" (empty when there is none).
  std::string_view RawQuery() const { return query_; }
  // The URL-decoded value of the first query parameter named `key`.
  std::optional<std::string> Query(std::string_view key) const;
  // The first request header named `name` (any letter case); empty if absent.
  std::string_view Header(std::string_view name) const;
  std::string_view Body() const { return body_in_; }
  // A path parameter of the matched pattern (":id" → Param("id")).
  std::string_view Param(std::string_view name) const;
  bool IsHead() const { return verb_ == Verb::kHead; }

  // --- Connection ---
  // The remote address in canonical text (dotted IPv4, RFC 5952 IPv6).
  std::string_view RemoteIp() const { return remote_ip_; }
  // The address the request is attributed to (trusted-proxy rule).
  std::string_view ClientIp() const;
  // True when the remote address is one of the configured trusted proxies.
  bool FromTrustedProxy() const { return from_trusted_proxy_; }

  // --- Response ---
  void SetStatus(int status) { status_ = status; }
  int Status() const { return status_; }
  // The label index (Router::Labels) of the route that answered; -1 before.
  int Route() const { return route_; }
  // Sets a header, replacing one of the same name (any letter case).
  // Content-Length, Transfer-Encoding, Connection and Date are written by
  // the server from the response itself; setting them has no effect.
  void SetHeader(std::string_view name, std::string_view value);
  // Appends to a header as a comma-separated list ("Vary"), or sets it.
  void AddHeader(std::string_view name, std::string_view value);
  // A response header set so far ("Content-Type" included); empty if unset.
  std::string_view ResponseHeader(std::string_view name) const;
  // Asks the server to send this answer only after `delay` (the longest of
  // several asks counts). The connection waits on a timer, so no thread is
  // held meanwhile; ServeBytesForTesting does not wait.
  void DelayAnswer(std::chrono::milliseconds delay) {
    answer_delay_ = std::max(answer_delay_, delay);
  }
  std::chrono::milliseconds AnswerDelay() const { return answer_delay_; }
  // Asks the server to send this answer only once `gate` has called the
  // function it is given (from any thread, once): the journal opens it when
  // the request's change is on disk. The connection waits without holding a
  // thread; ServeBytesForTesting calls the gate and waits on the spot. A
  // gate that sets AnswerAside before it opens has that answer sent
  // instead, built on the serving thread after the gate.
  using AnswerGate = std::function<void(std::function<void()> open)>;
  void HoldAnswerUntil(AnswerGate gate) { answer_gate_ = std::move(gate); }
  AnswerGate TakeAnswerGate() { return std::exchange(answer_gate_, nullptr); }
  // Asks the server to build this answer on one of its aside threads: the
  // handler returns kDone and `work` sets the answer there (a Send* call,
  // or an error result, as a handler would), however long it takes,
  // without holding a serving thread. The request stays readable meanwhile.
  // ServeBytesForTesting runs it on the spot.
  using AsideWork = std::function<HandlerResult(Context&)>;
  void AnswerAside(AsideWork work) { aside_ = std::move(work); }
  bool AnswersAside() const { return aside_ != nullptr; }
  // Each Send* sets status, content type and body, and returns kDone so a
  // handler can `return ctx.SendJson(200, text);`.
  Flow SendString(int status, std::string body,
                  std::string_view content_type = kTextPlain);
  Flow SendJson(int status, std::string json);
  // `bytes` is not copied: it must outlive the request (embedded files).
  Flow SendStaticBytes(int status, std::string_view content_type,
                       std::string_view bytes);
  Flow SendEmpty(int status);
  Flow Redirect(std::string_view location, int status = 301);

  std::string_view ResponseBody() const { return body_out_; }
  // Called by the server once the answer is sent: gives back a large answer
  // buffer, which an idle connection would otherwise keep.
  void AnswerSent();

  // Set by the server when a connection starts; `remote_ip` and `settings`
  // must outlive the Context.
  void SetConnection(std::string_view remote_ip, bool from_trusted_proxy,
                     const Settings* settings);

 private:
  friend class Dispatcher;
  friend class Router;

  struct HeaderEntry {
    std::string name;
    std::string value;
  };

  // Starts a new request on this connection: clears the response state.
  void Reset(std::string_view method, Verb verb, std::string_view target,
             const Fields* fields, std::string_view body);
  HeaderEntry* FindHeader(std::string_view name);
  const HeaderEntry* FindHeader(std::string_view name) const;
  void SetBody(std::string body);

  // Request.
  std::string_view method_;
  Verb verb_ = Verb::kGet;
  std::string_view path_;
  std::string_view query_;
  std::string_view body_in_;
  const Fields* fields_ = nullptr;
  std::vector<std::pair<std::string_view, std::string_view>> params_;

  // Connection.
  std::string_view remote_ip_;
  bool from_trusted_proxy_ = false;
  const Settings* settings_ = nullptr;
  mutable std::optional<std::string_view> client_ip_;
  // The client address when the request does not hold its text as such (a
  // forwarded IPv4-mapped entry, named in dotted form).
  mutable std::string client_ip_text_;

  // Response. Header entries past header_count_ are spare capacity.
  int status_ = 200;
  int route_ = -1;
  std::string content_type_;
  std::vector<HeaderEntry> headers_;
  size_t header_count_ = 0;
  std::string body_storage_;
  std::string_view body_out_;
  std::chrono::milliseconds answer_delay_{0};
  AnswerGate answer_gate_;
  AsideWork aside_;
};

}  // namespace corvane::http_server

#endif  // CORVANE_HTTP_SERVER_CONTEXT_H_
