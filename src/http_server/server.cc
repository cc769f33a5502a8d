// The listener and the connection sessions: one coroutine per connection
// that reads a request, serves it and writes the answer before reading the
// next (read → handle → write), over plain TCP or TLS; and the sweep that
// ends connections which miss a deadline or crowd the server.
#include "http_server/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <condition_variable>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http_server/aside_pool.h"
#include "http_server/client_address.h"
#include "http_server/connection_table.h"
#include "http_server/dispatcher.h"
#include "http_server/tls_context.h"
#include "platform/platform.h"

namespace corvane::http_server {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
// After a refused request the client may still be sending; reading (and
// dropping) up to this much before closing lets it see the answer instead
// of a connection reset.
constexpr size_t kDrainLimit = 2 * kBodyLimit;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// The most one read asks for, as Beast's own reads do.
constexpr size_t kReadSize = 65536;
// The most one write hands the socket.
constexpr size_t kWritePiece = 32 * 1024;
// A body must come, and an answer be taken, this much per deadline.
constexpr size_t kRateStep = 65536;

// Sessions whose answers waited for a gate, resumed on the server's
// threads in groups: the gates of one journal commit open together, and a
// post for each session would wake a server thread for each.
class Resumptions {
 public:
  explicit Resumptions(asio::io_context& ioc) : ioc_(ioc) {}

  // From any thread.
  void Add(std::function<void()> resume) {
    bool post = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      pending_.push_back(std::move(resume));
      post = !std::exchange(posted_, true);
    }
    // Posted after the lock is let go, so the woken thread does not wait
    // for it.
    if (post) asio::post(ioc_, [this] { Drain(); });
  }

 private:
  // Sessions resumed per run: a large group is shared out between threads.
  static constexpr size_t kPerRun = 16;

  void Drain() {
    std::vector<std::function<void()>> group;
    {
      std::lock_guard<std::mutex> lock(mu_);
      const size_t n = std::min(pending_.size(), kPerRun);
      group.assign(std::make_move_iterator(pending_.begin()),
                   std::make_move_iterator(pending_.begin() + n));
      pending_.erase(pending_.begin(), pending_.begin() + n);
      if (pending_.empty()) {
        posted_ = false;
      } else {
        asio::post(ioc_, [this] { Drain(); });
      }
    }
    for (auto& resume : group) resume();
  }

  asio::io_context& ioc_;
  std::mutex mu_;
  std::vector<std::function<void()>> pending_;
  bool posted_ = false;  // a Drain is queued
};

// Resumes the coroutine once the gate opens; the gate may open on another
// thread (the journal's). Not a coroutine itself: a frame less per answer.
auto AwaitGate(const Context::AnswerGate& gate, Resumptions& resumptions) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&gate, &resumptions](auto handler) {
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        gate([held, &resumptions] {
          resumptions.Add([held] { std::move (*held)(); });
        });
      },
      asio::use_awaitable);
}

// Builds the answer that Serve left aside on the aside pool, then resumes
// the coroutine on the server's threads.
template <class Build>
auto AwaitAside(AsidePool& pool, Build& build, Resumptions& resumptions) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&pool, &build, &resumptions](auto handler) {
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        pool.Post([held, &build, &resumptions] {
          build();
          resumptions.Add([held] { std::move (*held)(); });
        });
      },
      asio::use_awaitable);
}

// The platform's option for a listening socket, in the form Asio takes.
struct ListenOption {
  platform::SocketOption option = platform::ListenSocketOption();
  template <class P>
  int level(const P&) const {
    return option.level;
  }
  template <class P>
  int name(const P&) const {
    return option.name;
  }
  template <class P>
  const void* data(const P&) const {
    return &option.value;
  }
  template <class P>
  size_t size(const P&) const {
    return sizeof option.value;
  }
};

std::string CanonicalText(const asio::ip::address& address) {
  if (address.is_v4()) return Ipv4Text(address.to_v4().to_bytes());
  return CanonicalIpv6Text(address.to_v6().to_bytes());
}

bool ExpectsContinue(const Request& request) {
  return request.version() >= 11 &&
         beast::iequals(request[http::field::expect], "100-continue");
}

// Parses a head that is already in the buffer, as Beast's read would before
// it reads the socket, but at once: Beast's read completes through a post,
// which may hand the connection to another thread for every request.
// Answers the bytes used; a head not yet whole uses none.
size_t ParseBufferedHead(RequestParser& parser, beast::flat_buffer& buffer,
                         ErrorCode& ec) {
  size_t used = parser.put(buffer.data(), ec);
  buffer.consume(used);
  if (ec == http::error::need_more) ec = {};
  return used;
}

// The same for the body (or what of it has come), which the parser takes
// in a call of its own after the head: a lease request's small body nearly
// always arrives with its head. Answers the bytes used.
size_t ParseBufferedBody(RequestParser& parser, beast::flat_buffer& buffer,
                         ErrorCode& ec) {
  size_t total = 0;
  while (!ec && !parser.is_done() && buffer.size() != 0) {
    const size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    total += used;
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
    if (used == 0) break;
  }
  return total;
}

// Whether the body may already be whole in the buffer: not one whose length
// passes what has come, which is counted before the parser reserves room
// for it, nor one that waits for a 100 Continue.
bool MayBeBuffered(const RequestParser& parser,
                   const beast::flat_buffer& buffer) {
  const auto length = parser.content_length();
  return !(length && *length > buffer.size()) && !ExpectsContinue(parser.get());
}

// A connection the table has admitted, on its way to its session.
struct Peer {
  std::string remote_ip;
  bool trusted = false;
  ConnectionTable::Ticket ticket;
};

struct Connection {
  explicit Connection(ServerObserver* observer) : observer(observer) {
    if (observer) observer->ConnectionOpened();
  }
  ~Connection() {
    if (observer) observer->ConnectionClosed();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ServerObserver* const observer;
  // Bounded: a read that would pass the limit is a malformed request.
  beast::flat_buffer buffer{kReadBufferLimit};
  std::optional<RequestParser> parser;
  Context ctx;
  std::string head;
  std::string remote_ip;
  ConnectionTable::Ticket ticket;
  // The settings of the last request, after a reload (see RefreshLive).
  std::shared_ptr<const Settings> live;
  uint64_t live_generation = 0;
};

ConnectionLimits LimitsOf(const Settings& s) {
  size_t capacity = s.max_connections;
  if (size_t descriptors = platform::DescriptorLimit(); descriptors != 0) {
    capacity = std::min(capacity, descriptors);
  }
  return {capacity,
          s.max_connections_per_ip,
          s.handshake_deadline,
          s.head_deadline,
          s.body_deadline,
          s.body_step_deadline,
          s.write_step_deadline,
          s.drain_deadline,
          s.body_bytes_per_ip};
}

}  // namespace

struct Server::Impl {
  explicit Impl(Settings s, Router r)
      : settings(std::move(s)),
        router(std::move(r)),
        dispatcher(router, settings),
        threads(settings.threads != 0 ? settings.threads
                                      : platform::UsableProcessorCount()),
        // With one thread every socket operation runs on it, so the
        // reactor's per-socket locks guard nothing.
        ioc(threads == 1 ? BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO
                         : static_cast<int>(threads)),
        accept_strand(asio::make_strand(ioc)),
        acceptor(accept_strand),
        wake(accept_strand),
        sweep_timer(accept_strand) {}

  ~Impl() { stopping = true; }

  // Counts a connection for the cap; moved into its session.
  class Slot {
   public:
    explicit Slot(Impl* impl) : impl_(impl) { impl_->active.fetch_add(1); }
    Slot(Slot&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (impl_ != nullptr) impl_->Release();
    }

   private:
    Impl* impl_;
  };

  void Release();
  Status<ListenError> Bind();
  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> SweepLoop();
  void Spawn(tcp::socket socket);
  std::optional<Peer> Admit(tcp::socket& socket);
  asio::awaitable<void> ServePlain(tcp::socket socket, Slot slot, Peer peer);
  asio::awaitable<void> ServeTls(tcp::socket socket, Slot slot, Peer peer);
  template <class Stream>
  asio::awaitable<bool> ServeRequests(Stream& stream, Connection& conn);
  template <class Stream>
  asio::awaitable<ErrorCode> ReadBody(Stream& stream, Connection& conn);
  asio::awaitable<void> LingeringClose(tcp::socket& socket, Connection& conn);
  void StartConnection(tcp::socket& socket, Connection& conn, Peer peer);
  void RunThreads();
  void SetState(int s);

  // Moves the connection to the trusted proxies in force, when a reload has
  // changed them since its last request.
  void RefreshLive(Connection& conn);
  std::shared_ptr<asio::ssl::context> CurrentTls();

  Settings settings;
  Router router;
  Dispatcher dispatcher;
  size_t threads;
  // What a reload replaces: a connection holds the TLS context it was
  // accepted with and the settings of its last request, so open ones keep
  // theirs while new ones get the new.
  std::mutex live_mu;
  std::shared_ptr<asio::ssl::context> tls;        // live_mu
  std::shared_ptr<const Settings> live_settings;  // live_mu; null: settings
  std::atomic<uint64_t> live_generation{0};
  std::atomic<size_t> active{0};
  std::atomic<uint16_t> port{0};
  std::atomic<bool> stopping{false};
  std::mutex state_mu;
  std::condition_variable state_cv;
  int state = 0;  // 0 not yet listening, 1 listening, 2 finished
  ConnectionTable connections{LimitsOf(settings), platform::InterruptSocket,
                              settings.warning_log};
  // Declared after everything a session touches: the context destroys the
  // sessions' frames, and the I/O objects below go before the context.
  asio::io_context ioc;
  asio::strand<asio::io_context::executor_type> accept_strand;
  tcp::acceptor acceptor;
  asio::steady_timer wake;  // waits while at the connection cap
  asio::steady_timer sweep_timer;
  Resumptions resumptions{ioc};
  // Last: its jobs own sessions' frames, destroyed while all of the above
  // is still there.
  // A quarter of the serving threads by default: long answers never take
  // more than a share of the processors, so takes and renews find one free
  // and a reader holding the table's lock is rarely preempted.
  AsidePool aside{settings.aside_threads != 0
                      ? settings.aside_threads
                      : std::max<size_t>(1, threads / 4)};
};

void Server::Impl::Release() {
  if (active.fetch_sub(1) == settings.max_connections && !stopping) {
    asio::post(accept_strand, [this] { wake.cancel(); });
  }
}

void Server::Impl::SetState(int s) {
  {
    std::lock_guard lock(state_mu);
    state = s;
  }
  state_cv.notify_all();
}

Status<ListenError> Server::Impl::Bind() {
  ErrorCode ec;
  tcp::endpoint endpoint(settings.enable_ipv6 ? tcp::v6() : tcp::v4(),
                         settings.port);
  if (!settings.bind_address.empty()) {
    auto address = asio::ip::make_address(settings.bind_address, ec);
    if (ec) {
      return ListenError{ListenError::kOther,
                         "invalid bind address " + settings.bind_address};
    }
    endpoint = tcp::endpoint(address, settings.port);
  }
  auto fail = [&](std::string_view step) {
    return ListenError{ListenError::kOther,
                       std::string(step) + " " +
                           endpoint.address().to_string() + ":" +
                           std::to_string(settings.port) + ": " + ec.message()};
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("open");
  if (endpoint.protocol() == tcp::v6()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) return fail("dual-stack");
  }
  acceptor.set_option(ListenOption{}, ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  port = acceptor.local_endpoint(ec).port();
  return {};
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  asio::steady_timer pause(accept_strand);
  for (;;) {
    while (active.load() >= settings.max_connections) {
      wake.expires_at(asio::steady_timer::time_point::max());
      co_await wake.async_wait(kToken);
    }
    auto [ec, socket] = co_await acceptor.async_accept(ioc, kToken);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors or memory: give closing connections a moment
      // instead of spinning on the same error.
      pause.expires_after(std::chrono::milliseconds(20));
      co_await pause.async_wait(kToken);
      continue;
    }
    Spawn(std::move(socket));
  }
}

// Ends connections past their deadline, and the longest idle ones while the
// server is crowded.
asio::awaitable<void> Server::Impl::SweepLoop() {
  for (;;) {
    sweep_timer.expires_after(connections.SweepInterval());
    auto [ec] = co_await sweep_timer.async_wait(kToken);
    if (ec) co_return;
    connections.Sweep(std::chrono::steady_clock::now());
  }
}

void Server::Impl::Spawn(tcp::socket socket) {
  std::optional<Peer> peer = Admit(socket);
  if (!peer) return;  // the socket closes here
  auto executor = socket.get_executor();
  auto ignore = [](std::exception_ptr) {};
  if (settings.tls) {
    asio::co_spawn(executor,
                   ServeTls(std::move(socket), Slot(this), std::move(*peer)),
                   ignore);
  } else {
    asio::co_spawn(executor,
                   ServePlain(std::move(socket), Slot(this), std::move(*peer)),
                   ignore);
  }
}

// Enters a new connection in the table; nullopt when it is to be closed at
// once: its address holds its cap, or it has already gone.
std::optional<Peer> Server::Impl::Admit(tcp::socket& socket) {
  ErrorCode ec;
  tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  Peer peer;
  peer.remote_ip = CanonicalText(remote.address());
  {
    std::lock_guard lock(live_mu);
    peer.trusted = IsTrustedProxy(
        peer.remote_ip,
        (live_settings ? *live_settings : settings).trusted_proxies);
  }
  peer.ticket = connections.Admit(
      static_cast<platform::SocketHandle>(socket.native_handle()),
      peer.remote_ip, peer.trusted,
      settings.tls ? Phase::kHandshake : Phase::kIdle,
      std::chrono::steady_clock::now());
  if (!peer.ticket) return std::nullopt;
  return peer;
}

std::shared_ptr<asio::ssl::context> Server::Impl::CurrentTls() {
  std::lock_guard lock(live_mu);
  return tls;
}

void Server::Impl::RefreshLive(Connection& conn) {
  const uint64_t generation = live_generation.load(std::memory_order_acquire);
  if (conn.live_generation == generation) return;
  std::shared_ptr<const Settings> live;
  {
    std::lock_guard lock(live_mu);
    live = live_settings;
  }
  conn.ctx.SetConnection(conn.remote_ip,
                         IsTrustedProxy(conn.remote_ip, live->trusted_proxies),
                         live.get());
  conn.live = std::move(live);
  conn.live_generation = generation;
}

void Server::Impl::StartConnection(tcp::socket& socket, Connection& conn,
                                   Peer peer) {
  ErrorCode ec;
  socket.set_option(tcp::no_delay(true), ec);
  platform::LimitUnsentBytes(
      static_cast<platform::SocketHandle>(socket.native_handle()),
      settings.unsent_answer_limit);
  conn.remote_ip = std::move(peer.remote_ip);
  conn.ticket = std::move(peer.ticket);
  conn.ctx.SetConnection(conn.remote_ip, peer.trusted, &settings);
}

// The connection is declared after the socket or stream: it leaves the
// table before the socket closes, so the sweep never touches a descriptor
// that has been reused.
asio::awaitable<void> Server::Impl::ServePlain(tcp::socket socket,
                                               [[maybe_unused]] Slot slot,
                                               Peer peer) {
  Connection conn(settings.observer);
  StartConnection(socket, conn, std::move(peer));
  if (co_await ServeRequests(socket, conn)) {
    co_await LingeringClose(socket, conn);
  }
}

asio::awaitable<void> Server::Impl::ServeTls(tcp::socket socket,
                                             [[maybe_unused]] Slot slot,
                                             Peer peer) {
  const std::shared_ptr<asio::ssl::context> context = CurrentTls();
  asio::ssl::stream<tcp::socket> stream(std::move(socket), *context);
  Connection conn(settings.observer);
  StartConnection(stream.next_layer(), conn, std::move(peer));
  auto [ec] =
      co_await stream.async_handshake(asio::ssl::stream_base::server, kToken);
  if (ec) co_return;
  // No close_notify exchange: without time-outs a peer that never answers
  // it would hold the connection; every answer carries its length anyway.
  if (co_await ServeRequests(stream, conn)) {
    co_await LingeringClose(stream.next_layer(), conn);
  }
}

// Serves requests until the connection ends. True when the server ends it
// (the socket should then be closed gracefully), false when the peer left.
template <class Stream>
asio::awaitable<bool> Server::Impl::ServeRequests(Stream& stream,
                                                  Connection& conn) {
  for (;;) {
    if (conn.buffer.size() == 0) {
      // Idle until the next request's first byte: no deadline, but the
      // first to go when the server is crowded.
      conn.ticket.Enter(Phase::kIdle);
      auto [rec, rn] = co_await stream.async_read_some(
          conn.buffer.prepare(beast::read_size(conn.buffer, kReadSize)),
          kToken);
      if (rec) co_return false;
      conn.buffer.commit(rn);
    }
    conn.ticket.Enter(Phase::kHead);
    RequestParser& parser = conn.parser.emplace();
    ConfigureParser(parser);
    ErrorCode ec;
    size_t n = ParseBufferedHead(parser, conn.buffer, ec);
    if (!ec && !parser.is_header_done()) {
      auto [hec, hn] =
          co_await http::async_read_header(stream, conn.buffer, parser, kToken);
      ec = hec;
      n += hn;
    }
    CheckHeader(parser, n, ec);
    const auto began = conn.observer ? std::chrono::steady_clock::now()
                                     : std::chrono::steady_clock::time_point{};
    if (!ec && !parser.is_done()) {
      if (MayBeBuffered(parser, conn.buffer)) {
        ParseBufferedBody(parser, conn.buffer, ec);
      }
      if (!ec && !parser.is_done()) ec = co_await ReadBody(stream, conn);
    }
    conn.ticket.Enter(Phase::kBusy);
    if (ec && !IsRequestFault(ec)) co_return false;
    RefreshLive(conn);
    Reply reply = ec ? dispatcher.ServeRequestFault(ec, conn.ctx, conn.head)
                     : dispatcher.Serve(parser.get(), conn.ctx, conn.head);
    if (reply.aside) {
      auto build = [&] {
        reply = dispatcher.ServeAside(conn.ctx, reply, conn.head);
      };
      co_await AwaitAside(aside, build, resumptions);
    }
    if (auto delay = conn.ctx.AnswerDelay(); delay.count() > 0) {
      // A timer, not a thread, holds the answer back.
      asio::steady_timer timer(stream.get_executor(), delay);
      co_await timer.async_wait(kToken);
    }
    if (auto gate = conn.ctx.TakeAnswerGate()) {
      co_await AwaitGate(gate, resumptions);
      // The gate may have turned the answer into another (a change that
      // could not be kept): small, it is built here.
      if (conn.ctx.AnswersAside()) {
        reply = dispatcher.ServeAside(conn.ctx, reply, conn.head);
      }
    }
    // A large answer goes in pieces: one send of megabytes over loopback
    // keeps a serving thread in the kernel for milliseconds, and the
    // takes and renews it would have picked up meanwhile wait.
    std::string_view rest = reply.body;
    std::string_view piece = rest.substr(0, kWritePiece);
    rest.remove_prefix(piece.size());
    std::array<asio::const_buffer, 2> buffers = {
        asio::buffer(conn.head), asio::buffer(piece.data(), piece.size())};
    conn.ticket.Enter(Phase::kWrite);
    auto [wec, wn] = co_await asio::async_write(stream, buffers, kToken);
    // Each kRateStep the client takes starts the answer's deadline again.
    size_t taken = wn;
    while (!wec && !rest.empty()) {
      if (taken >= kRateStep) {
        conn.ticket.Enter(Phase::kWrite);
        taken = 0;
      }
      piece = rest.substr(0, kWritePiece);
      rest.remove_prefix(piece.size());
      std::tie(wec, wn) = co_await asio::async_write(
          stream, asio::buffer(piece.data(), piece.size()), kToken);
      taken += wn;
    }
    if (conn.observer) {
      conn.observer->Answered(
          ec ? -1 : conn.ctx.Route(), conn.ctx.Status(),
          std::chrono::duration_cast<std::chrono::nanoseconds>(
              std::chrono::steady_clock::now() - began)
              .count());
    }
    conn.ctx.AnswerSent();
    // An idle connection keeps no request, and its body no longer counts.
    conn.parser.reset();
    conn.ticket.ReleaseBody();
    if (wec) co_return false;
    if (!reply.keep_alive) co_return true;
  }
}

// Reads the rest of a body that did not come whole with its head, at a
// rate the sweep holds it to: each kRateStep re-enters the phase. The body
// first counts against its address's bytes in flight (by its declared
// length, or chunked as it comes); past the bound it is refused before any
// 100 Continue. A transport error ends the connection.
template <class Stream>
asio::awaitable<ErrorCode> Server::Impl::ReadBody(Stream& stream,
                                                  Connection& conn) {
  RequestParser& parser = *conn.parser;
  conn.ticket.Enter(Phase::kBody);
  const bool chunked = parser.chunked();
  if (!conn.ticket.HoldBody(chunked ? 0
                                    : parser.content_length().value_or(0))) {
    co_return BodiesInFlightError();
  }
  if (ExpectsContinue(parser.get())) {
    auto [wec, wn] =
        co_await asio::async_write(stream, asio::buffer(kContinue), kToken);
    if (wec) co_return wec;
  }
  ErrorCode ec;
  size_t n = ParseBufferedBody(parser, conn.buffer, ec);
  size_t got = 0;
  size_t next = kRateStep;
  for (;;) {
    got += n;
    if (!ec && chunked && !conn.ticket.HoldBody(n)) ec = BodiesInFlightError();
    if (got >= next) {
      conn.ticket.Enter(Phase::kBodyMore);
      next = got + kRateStep;
    }
    if (ec || parser.is_done()) co_return ec;
    std::tie(ec, n) =
        co_await http::async_read_some(stream, conn.buffer, parser, kToken);
  }
}

asio::awaitable<void> Server::Impl::LingeringClose(tcp::socket& socket,
                                                   Connection& conn) {
  conn.ticket.Enter(Phase::kDrain);
  ErrorCode ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  size_t dropped = conn.buffer.size();
  conn.buffer.clear();
  while (dropped < kDrainLimit) {
    auto [rec, n] = co_await socket.async_read_some(
        conn.buffer.prepare(kReadBufferLimit), kToken);
    if (rec) break;
    dropped += n;
  }
  conn.ticket.Leave();
  socket.close(ec);
}

void Server::Impl::RunThreads() {
  auto run = [this] {
    // A handler that throws must not end serving on this thread.
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (...) {
      }
    }
  };
  std::vector<std::thread> workers;
  for (size_t i = 1; i < threads; ++i) workers.emplace_back(run);
  run();
  for (std::thread& t : workers) t.join();
  // No session runs now: the answers being built end, the rest are dropped.
  aside.Stop();
}

Server::Server(Settings settings, Router router)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(router))) {}

Server::~Server() = default;

Status<ListenError> Server::Listen() {
  Impl& impl = *impl_;
  if (impl.settings.tls) {
    auto tls = MakeTlsContext(impl.settings.cert_path, impl.settings.key_path);
    if (!tls.ok()) {
      impl.SetState(2);
      return ListenError{ListenError::kTls, tls.error().message};
    }
    std::lock_guard lock(impl.live_mu);
    impl.tls = std::move(tls.value());
  }
  if (auto bound = impl.Bind(); !bound.ok()) {
    impl.SetState(2);
    return bound.error();
  }
  asio::co_spawn(impl.accept_strand, impl.AcceptLoop(),
                 [](std::exception_ptr) {});
  asio::co_spawn(impl.accept_strand, impl.SweepLoop(),
                 [](std::exception_ptr) {});
  impl.SetState(1);
  impl.RunThreads();
  impl.port = 0;
  impl.SetState(2);
  return {};
}

void Server::Stop() { impl_->ioc.stop(); }

Result<TlsCredentials> Server::LoadTlsCredentials(const std::string& cert_path,
                                                  const std::string& key_path) {
  auto tls = MakeTlsContext(cert_path, key_path);
  if (!tls.ok()) return tls.error();
  return TlsCredentials{std::move(tls.value())};
}

void Server::UseTlsCredentials(TlsCredentials credentials) {
  Impl& impl = *impl_;
  std::lock_guard lock(impl.live_mu);
  impl.tls = std::move(credentials.context);
}

void Server::SetTrustedProxies(std::vector<std::string> proxies) {
  Impl& impl = *impl_;
  auto live = std::make_shared<Settings>(impl.settings);
  live->trusted_proxies = std::move(proxies);
  std::lock_guard lock(impl.live_mu);
  impl.live_settings = std::move(live);
  impl.live_generation.fetch_add(1, std::memory_order_release);
}

uint16_t Server::BoundPort() const { return impl_->port.load(); }

bool Server::WaitUntilListening() {
  std::unique_lock lock(impl_->state_mu);
  impl_->state_cv.wait(lock, [&] { return impl_->state != 0; });
  return impl_->state == 1;
}

}  // namespace corvane::http_server
