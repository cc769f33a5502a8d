// TestServer and ServeBytesForTesting.
#include "http_server/testing.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <future>
#include <limits>

#include "http_server/client_address.h"

namespace corvane::http_server {
namespace http = boost::beast::http;

namespace {

// Feeds the front of `rest` to the parser until `done` holds. Returns the
// bytes consumed, or nullopt when the input ends first. Like a session's
// read buffer, the parser is never offered more than kReadBufferLimit bytes
// at once; needing more with that much unparsed is a buffer overflow.
template <class Done>
std::optional<size_t> Feed(RequestParser& parser, std::string_view& rest,
                           boost::system::error_code& ec, Done done) {
  size_t total = 0;
  while (!done() && !ec) {
    // The parser answers an empty buffer in the body without asking for
    // more, so the end of the input has to be noticed here.
    if (rest.empty()) return std::nullopt;
    const size_t offered = std::min(rest.size(), kReadBufferLimit);
    size_t used = parser.put(boost::asio::buffer(rest.data(), offered), ec);
    rest.remove_prefix(used);
    total += used;
    if (ec == http::error::need_more) {
      // Nothing used from a full window means that offering the same bytes again cannot help. With
      // a shorter window the input has simply run out.
      if (used == 0 && offered == kReadBufferLimit) {
        ec = http::error::buffer_overflow;
      } else if (rest.empty() || used == 0) {
        return std::nullopt;
      } else {
        // The parser took part of the window and wants more, and more is left: clear the code, or
        // the loop would stop.
        ec = {};
      }
    }
  }
  return total;
}

}  // namespace

bool ParseRequestForTesting(RequestParser& parser, std::string_view& rest,
                            boost::system::error_code& ec) {
  auto header = Feed(parser, rest, ec, [&] { return parser.is_header_done(); });
  if (!header) return false;
  // Runs between header and body, so a request refused here returns true with its body unread.
  CheckHeader(parser, *header, ec);
  return ec ||
         Feed(parser, rest, ec, [&] { return parser.is_done(); }).has_value();
}

std::string ServeBytesForTesting(const Router& router, const Settings& settings,
                                 std::string_view raw,
                                 std::string_view remote_ip) {
  Dispatcher dispatcher(router, settings);
  // One context serves all requests in the loop, as they share a connection.
  Context ctx;
  std::string remote(remote_ip);
  ctx.SetConnection(remote, IsTrustedProxy(remote, settings.trusted_proxies),
                    &settings);
  std::string out, head;
  while (!raw.empty()) {
    // A Beast parser reads a single message, so each request needs a new one.
    RequestParser parser;
    ConfigureParser(parser);
    boost::system::error_code ec;
    // An incomplete request ends the loop without an answer; a refused one gets here with ec set
    // and is answered as a fault below.
    if (!ParseRequestForTesting(parser, raw, ec)) break;
    Reply reply = ec ? dispatcher.ServeRequestFault(ec, ctx, head)
                     : dispatcher.Serve(parser.get(), ctx, head);
    if (reply.aside) reply = dispatcher.ServeAside(ctx, reply, head);
    if (auto gate = ctx.TakeAnswerGate()) {
      // The wait keeps this local promise alive until the gate has called back, whether that
      // happens at once or on another thread.
      std::promise<void> opened;
      gate([&opened] { opened.set_value(); });
      opened.get_future().wait();
      if (ctx.AnswersAside()) reply = dispatcher.ServeAside(ctx, reply, head);
    }
    out += head;
    out += reply.body;
    if (!reply.keep_alive) break;
  }
  return out;
}

std::optional<std::string> ParsedResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (boost::beast::iequals(key, name)) return value;
  }
  return std::nullopt;
}

size_t ParsedResponse::HeaderCount(std::string_view name) const {
  size_t n = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const auto& header : headers)
    n += boost::beast::iequals(header.first, name);
  return n;
}

std::vector<ParsedResponse> ParseResponsesForTesting(
    std::string_view bytes, const std::vector<bool>& head_requests) {
  std::vector<ParsedResponse> out;
  while (!bytes.empty()) {
    http::response_parser<http::string_body> parser;
    // Without eager, put() would stop after the header and leave the body for another call.
    parser.eager(true);
    // Lifts Beast's default body limit, so a large answer is not taken for a malformed one.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (out.size() < head_requests.size() && head_requests[out.size()]) {
      // Tells the parser that no body follows, whatever Content-Length says.
      parser.skip(true);
    }
    boost::system::error_code ec;
    while (!parser.is_done() && !ec && !bytes.empty()) {
      bytes.remove_prefix(
          parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec));
    }
    // Drops a truncated or malformed response and all after it. That includes a body delimited
    // only by the connection's end, as put_eof() is not called.
    if (!parser.is_done()) break;
    const auto& message = parser.get();
    ParsedResponse response;
    response.status = static_cast<int>(message.result_int());
    response.reason = std::string(message.reason());
    for (const auto& field : message) {
      response.headers.emplace_back(std::string(field.name_string()),
                                    std::string(field.value()));
    }
    response.body = message.body();
    out.push_back(std::move(response));
  }
  return out;
}

TestServer::TestServer(Settings settings, Router router, Bind bind) {
  // An address set by the caller is kept, even with kLoopback.
  if (bind == Bind::kLoopback && settings.bind_address.empty()) {
    settings.bind_address = settings.enable_ipv6 ? "::1" : "127.0.0.1";
  }
  if (settings.threads == 0) settings.threads = 2;
  // The server must exist before the thread starts, because the thread uses it at once.
  server_ = std::make_unique<Server>(std::move(settings), std::move(router));
  thread_ = std::thread([this] {
    Status<ListenError> status = server_->Listen();
    if (!status.ok()) error_ = status.error();
  });
  // Blocks until the outcome is known, so the port is read only after that.
  listening_ = server_->WaitUntilListening();
  port_ = server_->BoundPort();
  // After a failure Listen returns, and joining here makes sure error_ is written before a caller
  // reads it.
  if (!listening_) thread_.join();
}

TestServer::~TestServer() {
  server_->Stop();
  // Stop comes first so that Listen can return. The thread was already joined if listening failed,
  // and joining it twice would throw.
  if (thread_.joinable()) thread_.join();
}

}  // namespace corvane::http_server
