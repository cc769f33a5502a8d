// Dispatcher: what happens to one parsed request, shared by the socket
// sessions and by ServeBytesForTesting: the method check, the chain, the
// error handler and the response head. Internal to the framework.
#ifndef CORVANE_HTTP_SERVER_DISPATCHER_H_
#define CORVANE_HTTP_SERVER_DISPATCHER_H_

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

#include "http_server/context.h"
#include "http_server/router.h"
#include "http_server/settings.h"

namespace corvane::http_server {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using RequestParser =
    boost::beast::http::request_parser<boost::beast::http::string_body>;

// The most a connection holds of bytes the parser has not taken yet. The
// parser keeps the head within kHeaderLimit and hands the body over as it
// arrives, but it holds a chunk-size line (with its extensions) or the
// trailer until its end is seen, with no limit of its own: this bounds them.
// Room for a head at its limit, so heads still meet that limit first.
inline constexpr size_t kReadBufferLimit = 2 * kHeaderLimit;

// Sets the header and body limits on a fresh parser.
void ConfigureParser(RequestParser& parser);

// The checks once the header is read. The parser bounds the request line
// and the fields each on their own; the limit is on the two together, from
// the `header_bytes` it consumed. A Transfer-Encoding whose last coding is
// not chunked leaves the body's length unknown: the parser would read the
// body as the next request, so it is refused (400, then the connection
// closes).
void CheckHeader(const RequestParser& parser, size_t header_bytes,
                 boost::system::error_code& ec);

// The error of a request body refused because its address already has as
// many body bytes on their way as it may: answered 503, and the connection
// closes.
const boost::system::error_code& BodiesInFlightError();

// True for an error of the parser about the bytes the client sent, or a
// refusal of the server's own, as opposed to the end of the stream or a
// transport failure.
bool IsRequestFault(const boost::system::error_code& ec);

// What to send: the head, then the body (empty for HEAD and bodiless codes).
// `aside`: the answer is still to be built by ServeAside, and neither the
// head nor the body is written yet.
struct Reply {
  std::string_view body;
  bool keep_alive;
  bool aside = false;
  unsigned version = 11;
};

class Dispatcher {
 public:
  Dispatcher(const Router& router, const Settings& settings)
      : router_(router), settings_(settings) {}

  // Serves one complete request; writes the status line and headers to
  // `head`. `ctx` must have its connection set.
  Reply Serve(const Request& request, Context& ctx, std::string& head) const;

  // Answers a request that the parser refused. The connection closes after
  // it, since the rest of the stream cannot be told apart from this request.
  Reply ServeRequestFault(const boost::system::error_code& ec, Context& ctx,
                          std::string& head) const;

  // Builds the answer that Serve left aside (`pending`), on any thread, and
  // writes its head.
  Reply ServeAside(Context& ctx, const Reply& pending, std::string& head) const;

  const Settings& settings() const { return settings_; }

 private:
  void RunChain(Context& ctx) const;
  // Runs `run` with the request's one last-resort catch.
  template <class Run>
  void Guarded(Context& ctx, Run&& run) const;
  void HandleError(Context& ctx, const HandlerError& error) const;
  Reply Finish(Context& ctx, bool keep_alive, unsigned version,
               std::string& head) const;

  const Router& router_;
  const Settings& settings_;
};

}  // namespace corvane::http_server

#endif  // CORVANE_HTTP_SERVER_DISPATCHER_H_
