// One request over a fresh connection: resolve, connect, TLS handshake with
// the peer's name or address checked, write, read a bounded answer. A guard
// timer closes the socket at the deadline, whatever step is running; the
// library's exceptions stop here.
#include "exchange.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <optional>

#include "tls_store.h"

namespace corvane::client_lib {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Pending = std::optional<Result<Reply, Failure>>;

// Ties the running exchange to its canceller for the exchange's lifetime.
class Attachment {
 public:
  // Publishes the io_context so that Cancel can stop it from another thread. If the cancel came
  // first, the context is stopped here, and the later io.run() returns at once without sending
  // anything.
  Attachment(Canceller* canceller, asio::io_context& io) : c_(canceller) {
    if (c_ == nullptr) return;
    std::lock_guard lock(c_->mutex_);
    c_->running_ = &io;
    if (c_->cancelled_) io.stop();
  }
  // Run declares this object after its io_context, so it is destroyed first. Taking the mutex
  // makes Cancel see either a live context or null, never one that is being destroyed.
  ~Attachment() {
    if (c_ == nullptr) return;
    std::lock_guard lock(c_->mutex_);
    c_->running_ = nullptr;
  }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

 private:
  Canceller* c_;
};

// The flag stays set, so a later exchange given the same canceller ends at once too. The lock is
// held across stop() so that the context cannot go away during the call.
void Canceller::Cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  if (running_ != nullptr) running_->stop();
}

bool Canceller::Cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

namespace {

// 1 << 20 is 1048576 bytes; a longer body ends the read with an error from Beast's HTTP category,
// which Failed reports as CORVANE_E_PROTOCOL.
constexpr size_t kMaxAnswerBody = 1 << 20;
constexpr char kUserAgent[] = "corvane-client/1";

// Sorts an error by its category. A connection that closes before or within the answer also gives
// a Beast HTTP error, but it counts as a network failure, hence the two exceptions. The
// stream_truncated code is not in OpenSSL's own category, so it is named separately.
Failure Failed(const ErrorCode& ec, const char* step) {
  corvane_status status = CORVANE_E_NETWORK;
  if (ec.category() ==
          http::make_error_code(http::error::end_of_stream).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    status = CORVANE_E_PROTOCOL;  // an answer that is not HTTP/1.1
  } else if (ec.category() == asio::error::get_ssl_category() ||
             ec == ssl::error::stream_truncated) {
    status = CORVANE_E_TLS;
  }
  return Failure{status, std::string(step) + ": " + ec.message()};
}

http::request<http::string_body> MakeRequest(const ServerAddress& server,
                                             const Request& r) {
  http::request<http::string_body> req{http::string_to_verb(r.method),
                                       server.prefix + r.target, 11};
  req.set(http::field::host, server.HostHeader());
  req.set(http::field::user_agent, kUserAgent);
  // Each exchange opens its own connection, so the server is told not to keep it open.
  req.set(http::field::connection, "close");
  if (!r.body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = r.body;
  }
  // Derives Content-Length from the body, so it must come after the body is set.
  req.prepare_payload();
  return req;
}

// Works on a bare socket and on a TLS stream alike. The outcome goes to `out`, which stays empty
// if the coroutine is stopped midway; Run relies on that to recognise a cancel.
template <typename Stream>
asio::awaitable<void> Talk(Stream& stream, const ServerAddress& server,
                           const Request& r, Pending& out) {
  ErrorCode ec;
  // The token stores errors in `ec` instead of throwing. Each co_await overwrites it, so it has to
  // be checked before the next step.
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  http::request<http::string_body> req = MakeRequest(server, r);
  co_await http::async_write(stream, req, token);
  if (ec) {
    out = Failed(ec, "sending the request");
    co_return;
  }
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxAnswerBody);
  co_await http::async_read(stream, buffer, parser, token);
  if (ec) {
    out = Failed(ec, "reading the answer");
    co_return;
  }
  // Any HTTP status counts as a reply, 404 and 503 included; what it means is left to the caller.
  out = Reply{static_cast<int>(parser.get().result_int()),
              std::move(parser.get().body())};
}

asio::awaitable<bool> Connect(tcp::resolver& resolver, tcp::socket& socket,
                              const ServerAddress& server, Pending& out) {
  ErrorCode ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  // With numeric_host an address literal is only parsed and never looked up by name.
  const auto flags =
      server.host_is_ip ? tcp::resolver::numeric_host : tcp::resolver::flags{};
  auto endpoints =
      co_await resolver.async_resolve(server.host, server.port, flags, token);
  if (ec) {
    out = Failed(ec, "resolving the host");
    co_return false;
  }
  // Tries the resolved addresses in turn until one connects, so `ec` is set only when none did.
  co_await asio::async_connect(socket, endpoints, token);
  if (ec) out = Failed(ec, "connecting");
  co_return !ec;
}

// Sets the name (with SNI) or address the certificate must carry.
void ExpectPeer(SSL* ssl, const ServerAddress& server) {
  if (server.host_is_ip) {
    // The certificate must then carry this IP address. No SNI is sent, as that extension holds
    // host names only.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, server.host.c_str());
    // Chain verification alone would accept a valid certificate issued for some other host; this
    // ties it to the one asked for.
    SSL_set1_host(ssl, server.host.c_str());
  }
}

asio::awaitable<void> OverTls(ssl::stream<tcp::socket>& stream,
                              tcp::resolver& resolver,
                              const ServerAddress& server, const Request& r,
                              Pending& out) {
  // Not inside the condition: GCC 12 miscompiles a co_await there.
  const bool connected =
      co_await Connect(resolver, stream.next_layer(), server, out);
  if (!connected) co_return;
  // Must come before the handshake, which sends the SNI name and checks the certificate.
  ExpectPeer(stream.native_handle(), server);
  ErrorCode ec;
  co_await stream.async_handshake(
      ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // The handshake error tells little about a refused certificate; the verify result holds the
    // reason, such as an expired one. If it is X509_V_OK, the handshake failed for another cause
    // and `ec` is reported.
    const long verify = SSL_get_verify_result(stream.native_handle());
    out = Failure{CORVANE_E_TLS, verify != X509_V_OK
                                     ? std::string("certificate refused: ") +
                                           X509_verify_cert_error_string(verify)
                                     : "TLS handshake: " + ec.message()};
    co_return;
  }
  co_await Talk(stream, server, r, out);
}

asio::awaitable<void> OverTcp(tcp::socket& socket, tcp::resolver& resolver,
                              const ServerAddress& server, const Request& r,
                              Pending& out) {
  const bool connected = co_await Connect(resolver, socket, server, out);
  if (!connected) co_return;
  co_await Talk(socket, server, r, out);
}

// Runs the whole exchange on the calling thread and blocks until it ends. The I/O objects are
// declared after `io`, so they are destroyed before it.
Result<Reply, Failure> Run(const ServerAddress& server, ssl::context* tls,
                           const Request& request,
                           std::chrono::steady_clock::time_point deadline,
                           Canceller* canceller) {
  asio::io_context io(1);
  Attachment attachment(canceller, io);
  tcp::resolver resolver(io);
  asio::steady_timer guard(io);
  std::optional<ssl::stream<tcp::socket>> tls_stream;
  std::optional<tcp::socket> plain;
  // For TLS this is the socket beneath the stream, so the guard can close either kind in the same
  // way.
  tcp::socket& socket = tls != nullptr
                            ? tls_stream.emplace(io, *tls).next_layer()
                            : plain.emplace(io);
  bool timed_out = false;
  guard.expires_at(deadline);
  // An error here means that `done` cancelled the timer, so nothing is left to do. Otherwise the
  // deadline has passed: cancelling the resolver and closing the socket make the pending step
  // fail, and the coroutine finishes by itself.
  guard.async_wait([&](const ErrorCode& ec) {
    if (ec) return;
    timed_out = true;
    resolver.cancel();
    ErrorCode ignored;
    socket.close(ignored);
  });
  Pending out;
  auto done = [&](std::exception_ptr e) {
    // Without this, io.run() would go on waiting for the timer until the deadline, even with the
    // answer already in.
    guard.cancel();
    if (e && !out) out = Failure{CORVANE_E_NO_MEMORY, "out of memory"};
  };
  if (tls != nullptr) {
    asio::co_spawn(io, OverTls(*tls_stream, resolver, server, request, out),
                   done);
  } else {
    asio::co_spawn(io, OverTcp(*plain, resolver, server, request, out), done);
  }
  io.run();
  // Both coroutines fill `out` on each path to their end, and `done` fills it after an exception,
  // so an empty one means that Cancel stopped the context.
  if (!out) return Failure{CORVANE_E_NETWORK, "cancelled"};
  // Closing the socket shows up as a network or TLS error, which is replaced by the real cause. A
  // whole answer that came in just as the timer fired is kept.
  if (timed_out && !out->ok()) {
    return Failure{CORVANE_E_TIMEOUT, "no whole answer within the time-out"};
  }
  return std::move(*out);
}

}  // namespace

Result<std::shared_ptr<ssl::context>, Failure> MakeTlsContext(
    const std::string& ca_file) {
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    // An OpenSSL client does not insist on a valid certificate by default; this makes the
    // handshake fail on a bad one.
    ctx->set_verify_mode(ssl::verify_peer);
    // A given CA file is used instead of the system's store, not in addition to it. The overload
    // with `ec` lets the message name the file.
    if (!ca_file.empty()) {
      ErrorCode ec;
      ctx->load_verify_file(ca_file, ec);
      if (ec) {
        return Failure{CORVANE_E_TLS,
                       "CA file " + ca_file + ": " + ec.message()};
      }
    } else if (Status<> loaded = LoadSystemStore(ctx->native_handle());
               !loaded) {
      return Failure{CORVANE_E_TLS, loaded.error().message};
    }
    return ctx;
  } catch (const std::exception& e) {
    return Failure{CORVANE_E_TLS, e.what()};
  }
}

Result<Reply, Failure> Exchange(const ServerAddress& server, ssl::context* tls,
                                const Request& request,
                                std::chrono::steady_clock::time_point deadline,
                                Canceller* canceller) {
  try {
    return Run(server, tls, request, deadline, canceller);
  } catch (const std::bad_alloc&) {
    return Failure{CORVANE_E_NO_MEMORY, "out of memory"};
  } catch (const std::exception& e) {
    return Failure{CORVANE_E_NETWORK, e.what()};
  }
}

}  // namespace corvane::client_lib
