// A load client for connection tests: many keep-alive connections renewing
// leases, bursts of new connections, and the slow or hostile clients that a
// server without idle time-outs has to live with. One thread, one coroutine
// per connection; prints progress each second and one RESULT line at the end.
//
// usage: corvane_conn_client --port P [--mode M] [--connections N]
//          [--ids FILE] [--interval-ms MS] [--duration S] [--open-rate R]
//          [--burst B] [--burst-after S] [--timeout-ms MS] [--sources K]
//          [--label TEXT]
//   modes: renew  keep-alive connections, each renewing in a loop (default)
//          fresh  one new connection per request (what a new client sees)
//          idle   connect and send nothing
//          slow   send a renew request one byte a second
//          noread send renew requests without ever reading the answers
// --sources K spreads the connections over the source addresses 127.0.0.1 to
// 127.0.0.K (default 64): tens of thousands of connections from one address
// exhaust its ephemeral ports, and connect() then crawls through the port
// range, so the client rather than the server would be measured.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  std::string mode = "renew";
  int connections = 100;
  std::string ids_file;
  int interval_ms = 0;
  double duration = 10;
  int open_rate = 0;  // connections opened a second; 0: all at once
  int burst = 0;
  double burst_after = 2;
  int timeout_ms = 5000;
  int sources = 64;
  std::string label;
};

struct Stats {
  int64_t connected = 0;
  int64_t connect_errors = 0;
  int64_t requests = 0;    // answered 200
  int64_t bad_status = 0;  // answered, not 200
  int64_t io_errors = 0;   // reset, closed or timed out mid-request
  int64_t measured = 0;    // answered within the measuring window
  std::vector<uint32_t> latency_us;
  std::vector<uint32_t>
      latency_before_burst_us;  // the same, split at the burst
  std::vector<uint32_t> latency_from_burst_us;
  std::vector<uint32_t> connect_us;
  int64_t burst_connected = 0;
  int64_t burst_errors = 0;
  std::vector<uint32_t> burst_first_us;  // connect plus first answer
};

Options opt;
Stats stats;
std::vector<std::string> ids;
Clock::time_point measure_from, measure_until;
bool stopping = false;
bool burst_started = false;

uint32_t Micros(Clock::duration d) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

std::string RenewRequest(size_t n) {
  const std::string& id =
      ids.empty() ? std::string("none") : ids[n % ids.size()];
  return "PUT /api/floating-licenses/" + id +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: 2\r\n\r\n{}";
}

// Reads one answer; returns its status, or -1 on an I/O error.
asio::awaitable<int> ReadAnswer(tcp::socket& s, std::string& buf) {
  auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf),
                                                 "\r\n\r\n", kToken);
  if (ec) co_return -1;
  int status = std::atoi(buf.c_str() + 9);
  size_t length = 0;
  std::string head = buf.substr(0, n);
  for (char& c : head) c = static_cast<char>(std::tolower(c));
  if (auto at = head.find("content-length:"); at != std::string::npos) {
    length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
  }
  buf.erase(0, n);
  if (buf.size() < length) {
    auto [rec, rn] = co_await asio::async_read(
        s, asio::dynamic_buffer(buf),
        asio::transfer_exactly(length - buf.size()), kToken);
    if (rec) co_return -1;
  }
  buf.erase(0, length);
  co_return status;
}

// Opens the socket bound to the next loopback source address.
bool BindSource(tcp::socket& s) {
  static uint32_t next = 0;
  if (opt.sources <= 1 || opt.host.rfind("127.", 0) != 0) return true;
  boost::system::error_code ec;
  s.open(tcp::v4(), ec);
  if (ec) return false;
  asio::ip::address_v4 source(0x7f000001u +
                              next++ % static_cast<uint32_t>(opt.sources));
  s.bind(tcp::endpoint(source, 0), ec);
  return !ec;
}

asio::awaitable<bool> Connect(tcp::socket& s, std::vector<uint32_t>* times) {
  tcp::endpoint ep(asio::ip::make_address(opt.host), opt.port);
  auto start = Clock::now();
  if (!BindSource(s)) co_return false;
  auto [ec] = co_await s.async_connect(ep, kToken);
  if (ec) co_return false;
  s.set_option(tcp::no_delay(true));
  if (times) times->push_back(Micros(Clock::now() - start));
  co_return true;
}

// Times out a stalled request by closing its socket. The flag tells a
// handler that fires late that the request (and maybe the socket) is gone.
struct Watchdog {
  asio::steady_timer timer;
  std::shared_ptr<bool> armed = std::make_shared<bool>(true);
  explicit Watchdog(tcp::socket& s) : timer(s.get_executor()) {
    timer.expires_after(std::chrono::milliseconds(opt.timeout_ms));
    timer.async_wait([&s, armed = armed](boost::system::error_code ec) {
      if (!ec && *armed) {
        boost::system::error_code ignored;
        s.close(ignored);
      }
    });
  }
  ~Watchdog() {
    *armed = false;
    timer.cancel();
  }
};

// One request and its answer on an open socket, counted in the stats.
asio::awaitable<bool> Exchange(tcp::socket& s, std::string& buf, size_t n) {
  std::string request = RenewRequest(n);
  auto start = Clock::now();
  Watchdog dog(s);
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(request), kToken);
  int status = wec ? -1 : co_await ReadAnswer(s, buf);
  auto end = Clock::now();
  if (status < 0) {
    ++stats.io_errors;
    co_return false;
  }
  if (status != 200)
    ++stats.bad_status;
  else
    ++stats.requests;
  if (start >= measure_from && end <= measure_until) {
    ++stats.measured;
    stats.latency_us.push_back(Micros(end - start));
    (burst_started ? stats.latency_from_burst_us
                   : stats.latency_before_burst_us)
        .push_back(Micros(end - start));
  }
  co_return true;
}

asio::awaitable<void> Pause(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(ms));
  co_await t.async_wait(kToken);
}

asio::awaitable<void> RenewLoop(size_t n) {
  tcp::socket s(co_await asio::this_coro::executor);
  if (!co_await Connect(s, &stats.connect_us)) {
    ++stats.connect_errors;
    co_return;
  }
  ++stats.connected;
  std::string buf;
  for (size_t i = n; !stopping; i += opt.connections) {
    if (!co_await Exchange(s, buf, i)) co_return;
    if (opt.interval_ms > 0) co_await Pause(opt.interval_ms);
  }
}

asio::awaitable<void> FreshLoop(size_t n) {
  for (size_t i = n; !stopping; i += opt.connections) {
    tcp::socket s(co_await asio::this_coro::executor);
    if (!co_await Connect(s, &stats.connect_us)) {
      ++stats.connect_errors;
    } else {
      std::string buf;
      co_await Exchange(s, buf, i);
    }
    if (opt.interval_ms > 0) co_await Pause(opt.interval_ms);
  }
}

// A new connection of the burst: connect and renew, then go on renewing
// like the held connections.
asio::awaitable<void> BurstOne(size_t n) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto start = Clock::now();
  if (!co_await Connect(s, nullptr)) {
    ++stats.burst_errors;
    co_return;
  }
  std::string buf;
  if (!co_await Exchange(s, buf, n)) {
    ++stats.burst_errors;
    co_return;
  }
  ++stats.burst_connected;
  stats.burst_first_us.push_back(Micros(Clock::now() - start));
  for (size_t i = n + 1; !stopping; i += opt.burst) {
    co_await Pause(std::max(opt.interval_ms, 200));
    if (!stopping && !co_await Exchange(s, buf, i)) co_return;
  }
}

asio::awaitable<void> Hostile(size_t n) {
  tcp::socket s(co_await asio::this_coro::executor);
  if (!co_await Connect(s, nullptr)) {
    ++stats.connect_errors;
    co_return;
  }
  ++stats.connected;
  if (opt.mode == "slow") {
    std::string request = RenewRequest(n);
    for (size_t i = 0; !stopping; i = (i + 1) % request.size()) {
      auto [ec, k] =
          co_await asio::async_write(s, asio::buffer(&request[i], 1), kToken);
      if (ec) {
        ++stats.io_errors;
        co_return;
      }
      co_await Pause(1000);
    }
  } else if (opt.mode == "noread") {
    // Writes until the kernel buffers on both sides are full, then waits.
    std::string batch;
    for (int i = 0; i < 64; ++i) batch += RenewRequest(n + i);
    for (;;) {
      auto [ec, k] = co_await asio::async_write(s, asio::buffer(batch), kToken);
      if (ec) {
        ++stats.io_errors;
        co_return;
      }
      stats.requests += 64;  // requests sent, never read
    }
  }
  while (!stopping) co_await Pause(5000);
}

asio::awaitable<void> Spawner() {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < opt.connections && !stopping; ++i) {
    if (opt.mode == "renew") {
      asio::co_spawn(ex, RenewLoop(i), asio::detached);
    } else if (opt.mode == "fresh") {
      asio::co_spawn(ex, FreshLoop(i), asio::detached);
    } else {
      asio::co_spawn(ex, Hostile(i), asio::detached);
    }
    if (opt.open_rate > 0 && (i + 1) % std::max(1, opt.open_rate / 100) == 0) {
      co_await Pause(10);
    }
  }
}

uint32_t Percentile(std::vector<uint32_t> v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * v.size()));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

void PrintProgress(double t) {
  std::fprintf(
      stderr,
      "[%s %5.1fs] connected=%lld connect_errors=%lld ok=%lld "
      "bad_status=%lld io_errors=%lld burst_ok=%lld burst_errors=%lld\n",
      opt.label.c_str(), t, (long long)stats.connected,
      (long long)stats.connect_errors, (long long)stats.requests,
      (long long)stats.bad_status, (long long)stats.io_errors,
      (long long)stats.burst_connected, (long long)stats.burst_errors);
}

void PrintResult(double window) {
  std::printf(
      "RESULT label=%s mode=%s connections=%d connected=%lld "
      "connect_errors=%lld ok=%lld bad_status=%lld io_errors=%lld rps=%.0f "
      "p50_us=%u p99_us=%u p999_us=%u max_us=%u connect_p99_us=%u "
      "connect_max_us=%u burst=%d burst_ok=%lld burst_errors=%lld "
      "burst_first_p50_us=%u burst_first_p99_us=%u burst_first_max_us=%u "
      "before_burst_p50_us=%u before_burst_p99_us=%u from_burst_p50_us=%u "
      "from_burst_p99_us=%u\n",
      opt.label.empty() ? "-" : opt.label.c_str(), opt.mode.c_str(),
      opt.connections, (long long)stats.connected,
      (long long)stats.connect_errors, (long long)stats.requests,
      (long long)stats.bad_status, (long long)stats.io_errors,
      stats.measured / window, Percentile(stats.latency_us, 50),
      Percentile(stats.latency_us, 99), Percentile(stats.latency_us, 99.9),
      Percentile(stats.latency_us, 100), Percentile(stats.connect_us, 99),
      Percentile(stats.connect_us, 100), opt.burst,
      (long long)stats.burst_connected, (long long)stats.burst_errors,
      Percentile(stats.burst_first_us, 50),
      Percentile(stats.burst_first_us, 99),
      Percentile(stats.burst_first_us, 100),
      Percentile(stats.latency_before_burst_us, 50),
      Percentile(stats.latency_before_burst_us, 99),
      Percentile(stats.latency_from_burst_us, 50),
      Percentile(stats.latency_from_burst_us, 99));
  std::fflush(stdout);
}

bool ParseOptions(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--host")
      opt.host = v;
    else if (k == "--port")
      opt.port = static_cast<unsigned short>(std::stoi(v));
    else if (k == "--mode")
      opt.mode = v;
    else if (k == "--connections")
      opt.connections = std::stoi(v);
    else if (k == "--ids")
      opt.ids_file = v;
    else if (k == "--interval-ms")
      opt.interval_ms = std::stoi(v);
    else if (k == "--duration")
      opt.duration = std::stod(v);
    else if (k == "--open-rate")
      opt.open_rate = std::stoi(v);
    else if (k == "--burst")
      opt.burst = std::stoi(v);
    else if (k == "--burst-after")
      opt.burst_after = std::stod(v);
    else if (k == "--timeout-ms")
      opt.timeout_ms = std::stoi(v);
    else if (k == "--sources")
      opt.sources = std::stoi(v);
    else if (k == "--label")
      opt.label = v;
    else
      return false;
  }
  if (argc % 2 == 0 || opt.port == 0) return false;
  if (!opt.ids_file.empty()) {
    std::ifstream in(opt.ids_file);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) ids.push_back(line);
    }
  }
  return true;
}

// Runs the clock: waits until every held connection is open (or failed,
// at most 60 s), then measures for the duration, opening the burst on the
// way; prints progress each second.
asio::awaitable<void> Conductor(asio::io_context& ioc) {
  auto start = Clock::now();
  auto ex = co_await asio::this_coro::executor;
  measure_from = Clock::time_point::max();
  measure_until = Clock::time_point::max();
  while (!stopping) {
    co_await Pause(opt.mode == "fresh" ? 100 : 1000);
    auto now = Clock::now();
    double t = std::chrono::duration<double>(now - start).count();
    PrintProgress(t);
    bool opened = stats.connected + stats.connect_errors >= opt.connections ||
                  opt.mode == "fresh" || now - start > std::chrono::seconds(60);
    if (opened && measure_from == Clock::time_point::max()) {
      measure_from = now + std::chrono::seconds(1);
      measure_until =
          measure_from +
          std::chrono::milliseconds(static_cast<int64_t>(1000 * opt.duration));
    }
    if (opt.burst > 0 && !burst_started &&
        measure_from != Clock::time_point::max() &&
        now >= measure_from + std::chrono::milliseconds(static_cast<int64_t>(
                                  1000 * opt.burst_after))) {
      burst_started = true;
      for (int i = 0; i < opt.burst; ++i)
        asio::co_spawn(ex, BurstOne(i), asio::detached);
    }
    if (now >= measure_until) break;
  }
  stopping = true;
  PrintResult(opt.duration);
  ioc.stop();
}

}  // namespace

int main(int argc, char** argv) {
  if (!ParseOptions(argc, argv)) {
    std::fprintf(
        stderr,
        "usage: %s --port P [--mode renew|fresh|idle|slow|noread] "
        "[--connections N] [--ids FILE] [--interval-ms MS] [--duration S] "
        "[--open-rate R] [--burst B] [--burst-after S] [--timeout-ms MS] "
        "[--sources K] [--label TEXT]\n",
        argv[0]);
    return 2;
  }
  asio::io_context ioc(1);
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code, int) {
    stopping = true;
    PrintResult(opt.duration);
    std::exit(0);
  });
  asio::co_spawn(ioc, Spawner(), asio::detached);
  asio::co_spawn(ioc, Conductor(ioc), asio::detached);
  ioc.run();
  return 0;
}
