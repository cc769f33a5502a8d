// The admin command line's HTTP client: Boost.Beast over a TCP stream, with
// OpenSSL for HTTPS, one request per connection.
#include "admin/http_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/version.hpp>
#include <cctype>
#include <optional>

namespace corvane::admin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Answers bigger than this (a million leases is about 270 MB) are refused.
constexpr uint64_t kMaxBody = uint64_t{1} << 31;

// Each step is asynchronous so that the stream's time-out bounds it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Step = asio::awaitable<Result<Answer>>;

template <class Stream>
Step Exchange(Stream& stream, const Endpoint& endpoint, std::string method,
              std::string target) {
  http::request<http::empty_body> request;
  request.method_string(method);
  request.target(target);
  request.version(11);
  request.set(http::field::host, endpoint.host);
  request.set(http::field::user_agent, "corvane-admin");
  request.set(http::field::connection, "close");
  if (method == "POST") request.content_length(0);
  auto [write_ec, written] =
      co_await http::async_write(stream, request, kTuple);
  if (write_ec)
    co_return Error{"cannot send the request: " + write_ec.message()};
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxBody);
  auto [ec, read] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (ec) co_return Error{"cannot read the answer: " + ec.message()};
  const auto& response = parser.get();
  co_return Answer{static_cast<int>(response.result_int()),
                   std::string(response[http::field::content_type]),
                   response.body()};
}

Result<void> SetUpVerification(ssl::context& ctx, const Endpoint& endpoint) {
  boost::system::error_code ec;
  if (!endpoint.verify) {
    ctx.set_verify_mode(ssl::verify_none);
    return {};
  }
  ctx.set_verify_mode(ssl::verify_peer);
  if (endpoint.ca_file.empty()) {
    ctx.set_default_verify_paths(ec);
  } else {
    ctx.load_verify_file(endpoint.ca_file, ec);
  }
  if (ec) return Error{"cannot load the CA certificates: " + ec.message()};
  return {};
}

Step ExchangeTls(beast::tcp_stream& tcp_stream, const Endpoint& endpoint,
                 std::string method, std::string target) {
  ssl::context ctx(ssl::context::tls_client);
  if (Result<void> set = SetUpVerification(ctx, endpoint); !set) {
    co_return set.error();
  }
  beast::ssl_stream<beast::tcp_stream&> stream(tcp_stream, ctx);
  if (endpoint.verify) {
    stream.set_verify_callback(ssl::host_name_verification(endpoint.host));
  }
  // Server name indication, for a host name (not an address).
  SSL_set_tlsext_host_name(stream.native_handle(), endpoint.host.c_str());
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
  if (ec) co_return Error{"TLS handshake failed: " + ec.message()};
  co_return co_await Exchange(stream, endpoint, method, target);
}

Step Connect(const Endpoint& endpoint, std::string method, std::string target) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_ec, addresses] =
      co_await resolver.async_resolve(endpoint.host, endpoint.port, kTuple);
  if (resolve_ec) {
    co_return Error{"cannot resolve " + endpoint.host + ": " +
                    resolve_ec.message()};
  }
  beast::tcp_stream stream(executor);
  stream.expires_after(endpoint.timeout);
  auto [ec, at] = co_await stream.async_connect(addresses, kTuple);
  if (ec) {
    co_return Error{"cannot connect to " + endpoint.host + ":" + endpoint.port +
                    ": " + ec.message()};
  }
  if (endpoint.tls) {
    co_return co_await ExchangeTls(stream, endpoint, method, target);
  }
  co_return co_await Exchange(stream, endpoint, method, target);
}

}  // namespace

Result<Endpoint> ParseServer(std::string_view url) {
  Endpoint endpoint;
  std::string_view rest;
  if (url.starts_with("https://")) {
    endpoint.tls = true;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return Error{"the server address must start with http:// or https://"};
  }
  while (rest.ends_with('/')) rest.remove_suffix(1);
  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return Error{"bad server address"};
    host = rest.substr(1, close - 1);
    if (rest.size() > close + 1) {
      if (rest[close + 1] != ':') return Error{"bad server address"};
      port = rest.substr(close + 2);
    }
  } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty() || host.find('/') != std::string_view::npos) {
    return Error{"bad server address"};
  }
  endpoint.host = std::string(host);
  endpoint.port = port.empty() ? (endpoint.tls ? "443" : "80") : port;
  return endpoint;
}

Result<Answer> Send(const Endpoint& endpoint, std::string_view method,
                    const std::string& target) {
  asio::io_context io;
  std::optional<Result<Answer>> answer;
  auto run = [&]() -> asio::awaitable<void> {
    answer = co_await Connect(endpoint, std::string(method), target);
  };
  asio::co_spawn(io, run(), [&answer](std::exception_ptr failed) {
    if (failed) answer = Error{"the request failed"};
  });
  io.run();
  return answer ? std::move(*answer) : Error{"the request did not finish"};
}

std::string UrlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace corvane::admin
