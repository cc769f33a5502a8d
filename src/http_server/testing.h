// Test support for the HTTP framework: an in-process server on loopback with
// a known port, and a socket-free path that runs raw request bytes through
// the same parser set-up, chain and error handler (for unit tests and the
// fuzz target).
#ifndef CORVANE_HTTP_SERVER_TESTING_H_
#define CORVANE_HTTP_SERVER_TESTING_H_

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>
// GCC 12 with the sanitizers sees an uninitialised boost::optional inside
// the parser's put(), which a plain build does not: a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/parser.hpp>  // before dispatcher.h
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "http_server/dispatcher.h"
#include "http_server/router.h"
#include "http_server/server.h"
#include "http_server/settings.h"

namespace corvane::http_server {

// Reads one request off the front of `rest` as a session does (the header
// and its checks, then the body, holding at most kReadBufferLimit unparsed
// bytes) and removes the bytes it used. False when `rest` ends before the
// request is whole; true otherwise, with `ec` set when it was refused.
bool ParseRequestForTesting(RequestParser& parser, std::string_view& rest,
                            boost::system::error_code& ec);

// Feeds `raw` to the request parser as one connection from `remote_ip`
// would and returns every byte the server would write, requests answered in
// order. Stops where the server would close the connection or wait for more
// bytes. No "100 Continue" interim answers.
std::string ServeBytesForTesting(const Router& router, const Settings& settings,
                                 std::string_view raw,
                                 std::string_view remote_ip);

// One response read back from server bytes.
struct ParsedResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;

  // The first header of that name (any letter case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
  size_t HeaderCount(std::string_view name) const;
};

// Splits server bytes into responses. `head_requests` says for each
// response, in order, whether it answers a HEAD request (no body follows
// its Content-Length); missing flags mean false. Stops at the first
// incomplete or malformed response.
std::vector<ParsedResponse> ParseResponsesForTesting(
    std::string_view bytes, const std::vector<bool>& head_requests = {});

// A Server listening on a background thread, on the settings' port (0: an
// ephemeral one). With kLoopback and no bind address set, it binds to
// 127.0.0.1 (::1 with IPv6); kAsConfigured keeps the settings as they are
// (all interfaces when no bind address is set).
class TestServer {
 public:
  enum class Bind { kLoopback, kAsConfigured };
  TestServer(Settings settings, Router router, Bind bind = Bind::kLoopback);
  ~TestServer();  // stops the server and joins its thread

  // True once listening; false when Listen failed (see listen_error()).
  bool ok() const { return listening_; }
  uint16_t port() const { return port_; }
  const std::optional<ListenError>& listen_error() const { return error_; }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  bool listening_ = false;
  uint16_t port_ = 0;
  std::optional<ListenError> error_;
};

}  // namespace corvane::http_server

#endif  // CORVANE_HTTP_SERVER_TESTING_H_
