// Many threads at once on one lease table and on one in-process server with
// the real routes, under a controlled clock that only moves forward: takes,
// renewals, drops, reads, lists, stats, throttled and forced saves, the
// sweep and the restore at start. Each worker owns its lease keys, so the
// answers it must get follow from its own earlier answers and the clock;
// everything else is checked as invariants that no interleaving may break.
// Bounded by operation counts and a wall-clock budget; meant to run under
// ThreadSanitizer as well (the tsan preset).
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "controllers/error_handler.h"
#include "controllers/lease_controller.h"
#include "http_server/embedded_files.h"
#include "http_server/testing.h"
#include "models/floating_license.h"
#include "models/seat_pool.h"
#include "repository/lease_table.h"
#include "routes/routes.h"
#include "services/config/configuration.h"
#include "services/floating_license/floating_license.h"
#include "services/floating_license/lease_list.h"
#include "services/persistence/lease_store.h"
#include "services/persistence/saved_form.h"
#include "services/persistence/sweeper.h"

namespace corvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
namespace json = boost::json;
using models::FloatingLicense;
using namespace std::chrono_literals;

constexpr int64_t kT = 1700000000;
constexpr int64_t kGrace = 15;
constexpr int64_t kLeaseDuration = 60;  // the configured default
constexpr int kKeysPerWorker = 8;       // half online, half offline

// Under ThreadSanitizer standard error is left alone, so that a report is
// seen even when the sanitizer ends the process.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

constexpr char kApiKey[] = "concurrency-key";
constexpr char kSecret[] = "0123456789abcdef0123456789abcdef-concurrency";

// Stops a run that a loaded machine makes slow; the checks hold for any
// number of steps.
class Budget {
 public:
  explicit Budget(std::chrono::milliseconds limit)
      : end_(std::chrono::steady_clock::now() + limit) {}
  bool Over() const { return std::chrono::steady_clock::now() > end_; }

 private:
  std::chrono::steady_clock::time_point end_;
};

struct Key {
  std::string hostname;
  std::string fingerprint;  // offline keys only
  bool offline = false;
};

Key WorkerKey(int worker, int k) {
  Key key;
  key.offline = k % 2 == 1;
  key.hostname = "w" + std::to_string(worker) + "-k" + std::to_string(k);
  if (key.offline) key.fingerprint = "fp-" + key.hostname;
  return key;
}

request_models::FloatingLicense Request(const Key& key, int64_t duration) {
  request_models::FloatingLicense r;
  r.Hostname = key.hostname;
  r.Fingerprint = key.fingerprint;
  r.Offline = key.offline;
  r.LeaseDuration = duration;
  return r;
}

struct Answer {
  std::string id;
  int64_t expires_at = 0;
};

// How a worker reaches the leases: the lease operations in process, or
// HTTP. A failed transport call fails the test and answers "nothing".
class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::optional<Answer> Take(const Key& key, int64_t duration) = 0;
  virtual std::optional<Answer> Renew(const std::string& id) = 0;
  virtual bool Drop(const std::string& id) = 0;
  virtual std::optional<int64_t> Get(const std::string& id) = 0;  // ExpiresAt
};

class DirectTransport : public Transport {
 public:
  DirectTransport(repository::LeaseTable& table, std::string ip)
      : table_(table), ip_(std::move(ip)) {}
  std::optional<Answer> Take(const Key& key, int64_t duration) override {
    auto a = floating_license::CreateFloatingLicense(
        table_, Request(key, duration), ip_);
    if (!a.Lease) return std::nullopt;
    return Answer{a.Lease->Id, a.Lease->ExpiresAt};
  }
  std::optional<Answer> Renew(const std::string& id) override {
    auto a = floating_license::RenewFloatingLicense(table_, id, {}, ip_).Lease;
    if (!a) return std::nullopt;
    return Answer{a->Id, a->ExpiresAt};
  }
  bool Drop(const std::string& id) override {
    return table_.DeleteFloatingLicense(id).Found;
  }
  std::optional<int64_t> Get(const std::string& id) override {
    auto v = floating_license::GetFloatingLicense(table_, id);
    if (!v) return std::nullopt;
    return v->ExpiresAt;
  }

 private:
  repository::LeaseTable& table_;
  std::string ip_;
};

// One kept-alive HTTP/1.1 connection; every wait is bounded.
class HttpClient {
 public:
  explicit HttpClient(uint16_t port) {
    stream_.expires_after(5s);
    beast::error_code ec;
    stream_.connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    EXPECT_FALSE(ec) << ec.message();
  }

  // Status and body; status 0 when the exchange failed.
  std::pair<int, std::string> Do(http::verb verb, const std::string& target,
                                 const std::string& body = "") {
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.body() = body;
    req.prepare_payload();
    http::response<http::string_body> res;
    beast::error_code ec =
        Run([&](auto done) { http::async_write(stream_, req, done); });
    if (!ec) {
      ec = Run(
          [&](auto done) { http::async_read(stream_, buffer_, res, done); });
    }
    EXPECT_FALSE(ec) << verb << " " << target << ": " << ec.message();
    if (ec) return {0, ""};
    return {res.result_int(), res.body()};
  }

 private:
  template <class Start>
  beast::error_code Run(Start start) {
    beast::error_code result = asio::error::timed_out;
    stream_.expires_after(10s);
    start([&](beast::error_code ec, size_t) { result = ec; });
    ioc_.restart();
    ioc_.run();
    return result;
  }

  asio::io_context ioc_;
  beast::tcp_stream stream_{ioc_};
  beast::flat_buffer buffer_;
};

class HttpTransport : public Transport {
 public:
  explicit HttpTransport(uint16_t port) : client_(port) {}
  std::optional<Answer> Take(const Key& key, int64_t duration) override {
    json::object body{{"hostname", key.hostname}, {"offline", key.offline}};
    if (key.offline) {
      body["fingerprint"] = key.fingerprint;
      body["leaseDuration"] = duration;
    }
    auto [status, text] = client_.Do(http::verb::post, "/api/floating-licenses",
                                     json::serialize(body));
    EXPECT_EQ(status, 200) << text;
    return status == 200 ? std::optional(Parse(text)) : std::nullopt;
  }
  std::optional<Answer> Renew(const std::string& id) override {
    auto [status, text] =
        client_.Do(http::verb::put, "/api/floating-licenses/" + id, "{}");
    EXPECT_TRUE(status == 200 || status == 404) << status << " " << text;
    return status == 200 ? std::optional(Parse(text)) : std::nullopt;
  }
  bool Drop(const std::string& id) override {
    auto [status, text] =
        client_.Do(http::verb::delete_, "/api/floating-licenses/" + id);
    EXPECT_TRUE(status == 204 || status == 404) << status << " " << text;
    return status == 204;
  }
  std::optional<int64_t> Get(const std::string& id) override {
    auto [status, text] = client_.Do(
        http::verb::get, "/api/floating-licenses/" + id + "?apiKey=" + kApiKey);
    EXPECT_TRUE(status == 200 || status == 404) << status << " " << text;
    if (status != 200) return std::nullopt;
    return json::parse(text).at("expiresAt").to_number<int64_t>();
  }

 private:
  static Answer Parse(const std::string& text) {
    json::value v = json::parse(text);
    return {std::string(v.at("id").as_string()),
            v.at("expiresAt").to_number<int64_t>()};
  }
  HttpClient client_;
};

// One worker's view of its own leases. `t0` and `t1` are read around each
// call, so the call's own time lies between them: a lease whose end plus
// grace is at or after t1 was surely live, one before t0 surely was not.
class Worker {
 public:
  Worker(int index, Transport& transport, uint32_t seed)
      : index_(index), transport_(transport), rng_(seed) {}

  // A lease the worker holds from the start (restored from a saved list).
  void Hold(int k, Answer a) { held_[k] = std::move(a); }
  const std::map<int, Answer>& held() const { return held_; }

  void Step() {
    const int k = static_cast<int>(rng_() % kKeysPerWorker);
    switch (rng_() % 8) {
      case 0:
      case 1:
      case 2:
        Take(k);
        break;
      case 3:
      case 4:
        Renew(k);
        break;
      case 5:
        Drop(k);
        break;
      default:
        Get(k);
        break;
    }
  }

 private:
  static bool SurelyLive(const Answer& a, int64_t t1) {
    return a.expires_at + kGrace >= t1;
  }
  static bool SurelyGone(const Answer& a, int64_t t0) {
    return a.expires_at + kGrace < t0;
  }
  const Answer* Held(int k) const {
    auto it = held_.find(k);
    return it == held_.end() ? nullptr : &it->second;
  }
  std::string UnknownId() {
    return "00000000-0000-4000-8000-" +
           std::to_string(100000000000 + index_ * 1000000 + rng_() % 1000000);
  }

  void Take(int k) {
    const Key key = WorkerKey(index_, k);
    const int64_t duration =
        key.offline ? static_cast<int64_t>(rng_() % 31) : 0;
    const int64_t t0 = clock::Now();
    auto a = transport_.Take(key, duration);
    const int64_t t1 = clock::Now();
    if (!a) return;
    const Answer* before = Held(k);
    if (before && SurelyLive(*before, t1)) {
      EXPECT_EQ(a->id, before->id)
          << key.hostname << ": a live lease was not given back";
    }
    if (before && SurelyGone(*before, t0)) {
      EXPECT_NE(a->id, before->id)
          << key.hostname << ": a lapsed lease came back";
    }
    const bool refreshed = before && a->id == before->id;
    if (!refreshed) {
      EXPECT_TRUE(issued_.insert(a->id).second)
          << "id handed out twice: " << a->id;
    }
    const int64_t d = refreshed || !key.offline ? kLeaseDuration : duration;
    EXPECT_GE(a->expires_at, t0 + d) << key.hostname;
    EXPECT_LE(a->expires_at, t1 + d) << key.hostname;
    held_[k] = *a;
  }

  void Renew(int k) {
    const Answer* before = Held(k);
    if (!before) {
      EXPECT_FALSE(transport_.Renew(UnknownId()));
      return;
    }
    const int64_t t0 = clock::Now();
    auto a = transport_.Renew(before->id);
    const int64_t t1 = clock::Now();
    if (SurelyLive(*before, t1)) {
      EXPECT_TRUE(a) << before->id << ": a live lease could not be renewed";
      if (a) {
        EXPECT_EQ(a->id, before->id);
        EXPECT_GE(a->expires_at, t0 + kLeaseDuration);
        EXPECT_LE(a->expires_at, t1 + kLeaseDuration);
      }
    }
    if (SurelyGone(*before, t0)) {
      EXPECT_FALSE(a) << before->id << ": a lapsed lease was renewed";
    }
    if (a) {
      held_[k] = *a;
    } else {
      held_.erase(k);
    }
  }

  void Drop(int k) {
    const Answer* before = Held(k);
    if (!before) {
      EXPECT_FALSE(transport_.Drop(UnknownId()));
      return;
    }
    const bool dropped = transport_.Drop(before->id);
    if (SurelyLive(*before, clock::Now())) {
      EXPECT_TRUE(dropped) << before->id
                           << ": a live lease could not be dropped";
    }
    held_.erase(k);
  }

  void Get(int k) {
    const Answer* before = Held(k);
    if (!before) return;
    const int64_t t0 = clock::Now();
    auto expires_at = transport_.Get(before->id);
    const int64_t t1 = clock::Now();
    if (SurelyLive(*before, t1)) {
      EXPECT_EQ(expires_at, before->expires_at) << before->id;
    }
    if (SurelyGone(*before, t0)) {
      EXPECT_FALSE(expires_at) << before->id;
    }
  }

  int index_;
  Transport& transport_;
  std::mt19937 rng_;
  std::map<int, Answer> held_;
  std::set<std::string> issued_;
};

// Live leases as handed out at one moment: ids unique, at most one lease per
// key and kind, and all of them live by the record itself.
void ExpectOneLeasePerKey(const std::vector<FloatingLicense>& leases,
                          int64_t now, const std::string& where) {
  std::set<std::string> ids;
  std::set<std::pair<bool, std::string>> keys;
  for (const FloatingLicense& l : leases) {
    EXPECT_TRUE(ids.insert(l.Id).second) << where << ": id twice: " << l.Id;
    EXPECT_TRUE(keys.insert({l.Offline, l.Fingerprint}).second)
        << where << ": two leases for key " << l.Fingerprint;
    EXPECT_TRUE(l.IsValid) << where;
    EXPECT_GE(l.ExpiresAt + kGrace, now)
        << where << ": lapsed lease listed: " << l.Id;
  }
}

// Under one holding of the table lock the counts and the list agree.
void ExpectConsistentTable(repository::LeaseTable& table) {
  table.WithLock([](repository::LeaseSlots& slots) {
    const int64_t now = clock::Now();
    auto list = slots.GetFloatingLicenses(now);
    int64_t offline = 0;
    for (const auto& l : list) offline += l.Offline;
    EXPECT_EQ(slots.GetFloatingLicensesCount(now),
              static_cast<int64_t>(list.size()));
    EXPECT_EQ(slots.GetOfflineFloatingLicensesCount(now), offline);
    ExpectOneLeasePerKey(list, now, "table");
  });
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A saved text is one whole snapshot: it decodes, and holds at most one
// lease per key. `now` is a time at or before the snapshot.
void ExpectWholeSnapshot(const std::string& text, int64_t now,
                         const std::string& where) {
  auto leases = persistence::DecodeFloatingLicenses(text);
  ASSERT_TRUE(leases.ok()) << where << ": " << text.substr(0, 200);
  ExpectOneLeasePerKey(*leases, now, where);
}

// The stats answer, through the real routes without a socket: every offline
// lease counted is also counted among all leases.
void ExpectStatsAgree(const http_server::Router& router,
                      const http_server::Settings& settings) {
  const std::string raw = std::string("GET /api/server/stats?apiKey=") +
                          kApiKey + " HTTP/1.1\r\nHost: x\r\n\r\n";
  auto answers = http_server::ParseResponsesForTesting(
      http_server::ServeBytesForTesting(router, settings, raw, "127.0.0.1"));
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_EQ(answers[0].status, 200) << answers[0].body;
  json::value v = json::parse(answers[0].body);
  EXPECT_LE(v.at("totalOfflineFloatingClients").to_number<int64_t>(),
            v.at("totalFloatingClients").to_number<int64_t>())
      << answers[0].body;
}

// The sweep's drop lines: a lease is logged at most once, since the sweep
// clears it as it logs.
void ExpectEachSweptOnce(const std::string& log) {
  const std::string tag = "INF Client Id: ";
  std::map<std::string, int> lines;
  for (size_t at = log.find(tag); at != std::string::npos;
       at = log.find(tag, at + 1)) {
    size_t start = at + tag.size();
    ++lines[log.substr(start, log.find(' ', start) - start)];
  }
  for (const auto& [id, n] : lines) {
    EXPECT_EQ(n, 1) << "swept " << n << " times: " << id;
  }
}

// Moves the controlled clock on while the workers run: mostly a second at a
// time, now and then past a whole lease, so leases lapse under the workers'
// hands and the save throttle opens again and again.
void RunClock(const std::atomic<bool>& done, std::chrono::microseconds tick) {
  for (int i = 1; !done.load(); ++i) {
    clock::AdvanceForTesting(i % 100 == 0 ? kLeaseDuration + kGrace : 1);
    std::this_thread::sleep_for(tick);
  }
}

// The real routes on a loopback server with three threads.
std::unique_ptr<http_server::TestServer> ServeRoutes(
    controllers::LeaseController& leases, repository::LeaseTable& table) {
  http_server::Router router;
  routes::SetupRoutes(router, http_server::EmbeddedPublicFiles(),
                      {leases, table, kSecret});
  http_server::Settings settings;
  settings.error_handler = controllers::handleRequestError;
  settings.threads = 3;
  return std::make_unique<http_server::TestServer>(settings, std::move(router));
}

class ConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock::SetForTesting(kT);
    models::SetGracePeriod(kGrace);
    config::MutableConfig() = config::Configuration{};
    config::MutableConfig().Auth.ApiKey = kApiKey;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("corvane-concurrency-" +
            std::to_string(
                std::chrono::steady_clock::now().time_since_epoch().count()) +
            "-" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = dir_ / "floating_licenses.json";
  }
  void TearDown() override {
    fs::remove_all(dir_);
    config::MutableConfig() = config::Configuration{};
    clock::ResetForTesting();
  }

  fs::path dir_;
  fs::path file_;
};

// The lease operations straight on one table, with the sweep, a reader that
// checks the table under its lock, and snapshots copied in small pieces
// while the table changes.
TEST_F(ConcurrencyTest,
       TableKeepsOneLeasePerKeyUnderTakesRenewalsDropsAndSweeps) {
  constexpr int kWorkers = 4;
  constexpr int kSteps = 5000;
  repository::LeaseTable table;
  persistence::LeaseStore store(table,
                                file_);  // the routes need one; idle here
  controllers::LeaseController leases(table, store);
  http_server::Router router;
  routes::SetupRoutes(router, http_server::EmbeddedPublicFiles(),
                      {leases, table, kSecret});
  http_server::Settings settings;
  settings.error_handler = controllers::handleRequestError;
  std::atomic<bool> done{false};
  std::atomic<int> snapshots{0};
  Budget budget(3000ms);

  if (!kThreadSanitizer) ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  // Reserved: growing a vector of threads trips a false -Warray-bounds in
  // GCC 12 at -O2.
  threads.reserve(16);
  threads.emplace_back([&] { RunClock(done, 50us); });
  threads.emplace_back([&] {
    while (!done.load()) table.DeleteZombieLicenses();
  });
  threads.emplace_back([&] {
    while (!done.load()) {
      ExpectConsistentTable(table);
      const int64_t before = clock::Now();
      ExpectOneLeasePerKey(table.GetFloatingLicenses(), before, "list");
    }
  });
  threads.emplace_back([&] {
    while (!done.load()) {
      const int64_t before = clock::Now();
      ExpectWholeSnapshot(persistence::EncodeLiveLeases(table, 1), before,
                          "snapshot");
      snapshots.fetch_add(1);
    }
  });
  threads.emplace_back([&] {
    while (!done.load()) ExpectStatsAgree(router, settings);
  });
  std::vector<std::thread> workers;
  workers.reserve(16);
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      const int base = ::testing::UnitTest::GetInstance()->random_seed();
      SCOPED_TRACE("replay with --gtest_random_seed=" + std::to_string(base));
      const uint32_t seed = static_cast<uint32_t>(base + w);
      DirectTransport transport(table, "10.0." + std::to_string(w) + ".1");
      Worker worker(w, transport, seed);
      for (int i = 0; i < kSteps && !budget.Over(); ++i) worker.Step();
    });
  }
  for (auto& t : workers) t.join();
  done.store(true);
  for (auto& t : threads) t.join();
  ExpectConsistentTable(table);
  EXPECT_GT(snapshots.load(), 0);
  if (!kThreadSanitizer)
    ExpectEachSweptOnce(::testing::internal::GetCapturedStderr());
}

// Saved lists the server restores at start: for some worker keys a live
// lease, plus a lapsed one and a dropped one that must not come back.
struct Seed {
  std::vector<FloatingLicense> saved;
  std::vector<FloatingLicense> restored;       // offline first, then online
  std::map<std::pair<int, int>, Answer> held;  // (worker, key) -> lease
};

Seed MakeSeed(int workers) {
  Seed seed;
  std::vector<FloatingLicense> online;
  for (int w = 0; w < workers; ++w) {
    for (int k = 0; k < 3; ++k) {
      Key key = WorkerKey(w, k);
      FloatingLicense l;
      l.Id = "5eed0000-0000-4000-8000-00000000" +
             std::to_string(1000 + w * 10 + k);
      l.Ip = "127.0.0.1";
      l.Hostname = key.hostname;
      l.Fingerprint = floating_license::LeaseKey(Request(key, 0), "127.0.0.1");
      l.Offline = key.offline;
      l.CreatedAt = l.UpdatedAt = kT - 30;
      l.ExpiresAt = k == 2 ? kT - kGrace - 1 : kT + 30;  // k == 2 lapsed
      l.IsValid = !(w == 0 && k == 0);                   // one dropped
      seed.saved.push_back(l);
      if (!l.IsValid || k == 2) continue;
      seed.held[{w, k}] = Answer{l.Id, l.ExpiresAt};
      (l.Offline ? seed.restored : online).push_back(l);
    }
  }
  seed.restored.insert(seed.restored.end(), online.begin(), online.end());
  return seed;
}

// The real routes on a loopback server: workers over HTTP, a reader listing
// and asking for stats, forced saves with the throttled ones the handlers
// ask for, the sweep ticker, and the restore at start called twice at once.
TEST_F(ConcurrencyTest, ServerKeepsLeasesAndSavesWholeSnapshotsUnderLoad) {
  constexpr int kWorkers = 4;
  constexpr int kSteps = 1500;
  const Seed seed = MakeSeed(kWorkers);
  {
    std::ofstream(file_, std::ios::binary)
        << persistence::EncodeFloatingLicenses(seed.saved);
  }
  repository::LeaseTable table;
  persistence::LeaseStore store(table, file_);
  {
    std::thread again([&] { store.RestoreFloatingLicenses(); });
    store.RestoreFloatingLicenses();
    again.join();
  }
  ASSERT_TRUE(store.Restored());
  EXPECT_EQ(table.GetFloatingLicenses(), seed.restored);

  controllers::LeaseController leases(table, store);
  auto server = ServeRoutes(leases, table);
  ASSERT_TRUE(server->ok());

  persistence::Sweeper sweeper;
  ASSERT_TRUE(sweeper.Start(2ms, [&table] { table.DeleteZombieLicenses(); }));
  std::atomic<bool> done{false};
  std::atomic<int> saves{0};
  Budget budget(4000ms);
  std::vector<std::thread> threads;
  threads.reserve(16);
  threads.emplace_back([&] { RunClock(done, 1000us); });
  threads.emplace_back([&] {
    while (!done.load()) {
      const int64_t before = clock::Now();
      store.SaveFloatingLicenses(true);
      ExpectWholeSnapshot(ReadText(file_), before, "saved file");
      saves.fetch_add(1);
      std::this_thread::sleep_for(5ms);
    }
  });
  threads.emplace_back([&, port = server->port()] {
    HttpClient admin(port);
    const std::string q = std::string("?apiKey=") + kApiKey;
    while (!done.load()) {
      auto [status, text] =
          admin.Do(http::verb::get, "/api/floating-licenses" + q);
      ASSERT_EQ(status, 200) << text;
      std::set<std::tuple<bool, std::string, std::string>> keys;
      const json::value list = json::parse(text);
      for (const json::value& v : list.as_array()) {
        EXPECT_TRUE(keys.insert({v.at("offline").as_bool(),
                                 std::string(v.at("ip").as_string()),
                                 std::string(v.at("hostname").as_string())})
                        .second)
            << "two leases for one key: " << text;
      }
      auto [s2, stats] = admin.Do(http::verb::get, "/api/server/stats" + q);
      ASSERT_EQ(s2, 200) << stats;
      json::value v = json::parse(stats);
      EXPECT_LE(v.at("totalOfflineFloatingClients").to_number<int64_t>(),
                v.at("totalFloatingClients").to_number<int64_t>())
          << stats;
    }
  });
  std::vector<std::unique_ptr<HttpTransport>> transports;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int w = 0; w < kWorkers; ++w) {
    transports.push_back(std::make_unique<HttpTransport>(server->port()));
    workers.push_back(std::make_unique<Worker>(
        w, *transports.back(),
        ::testing::UnitTest::GetInstance()->random_seed() + w));
    for (const auto& [wk, a] : seed.held) {
      if (wk.first == w) workers.back()->Hold(wk.second, a);
    }
  }
  std::vector<std::thread> running;
  running.reserve(16);
  for (auto& worker : workers) {
    running.emplace_back([&budget, w = worker.get()] {
      SCOPED_TRACE(
          "replay with --gtest_random_seed=" +
          std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
      for (int i = 0; i < kSteps && !budget.Over(); ++i) w->Step();
    });
  }
  for (auto& t : running) t.join();
  done.store(true);
  for (auto& t : threads) t.join();
  sweeper.Stop();
  server.reset();
  EXPECT_GT(saves.load(), 0);

  // Quiet now: the forced save holds exactly the table, every lease a worker
  // surely holds is in it, and a restart restores all of it.
  ExpectConsistentTable(table);
  store.SaveFloatingLicenses(true);
  store.WaitUntilIdle();
  const std::vector<FloatingLicense> live = table.GetFloatingLicenses();
  ASSERT_EQ(ReadText(file_), persistence::EncodeFloatingLicenses(live));
  std::map<std::string, int64_t> expires;
  for (const auto& l : live) expires[l.Id] = l.ExpiresAt;
  for (const auto& worker : workers) {
    for (const auto& [k, a] : worker->held()) {
      if (a.expires_at + kGrace < clock::Now()) continue;
      EXPECT_EQ(expires.count(a.id), 1u) << "lost: " << a.id;
      if (expires.count(a.id)) {
        EXPECT_EQ(expires[a.id], a.expires_at) << a.id;
      }
    }
  }
  repository::LeaseTable restarted;
  persistence::LeaseStore reopened(restarted, file_);
  reopened.RestoreFloatingLicenses();
  std::vector<FloatingLicense> expected;
  for (bool offline : {true, false}) {
    for (const auto& l : live) {
      if (l.Offline == offline) expected.push_back(l);
    }
  }
  EXPECT_EQ(restarted.GetFloatingLicenses(), expected);
}

// Seat pools under a race: 64 clients over HTTP take from a pool of 10 seats
// at once and exactly 10 get a lease; those refused keep trying, and each
// drop, then the lapse of every lease, lets exactly as many of them in. A
// reader checks under the table lock that the pool never holds more than
// its seats.
TEST_F(ConcurrencyTest, SixtyFourClientsRaceForTenSeats) {
  constexpr int kClients = 64;
  constexpr int kSeats = 10;
  constexpr int kDrops = 4;
  models::ScopedSeatPoolsForTesting pools({{"cad", kSeats}});
  config::MutableConfig().Seats.PoolKey = "product";
  repository::LeaseTable table;
  persistence::LeaseStore store(table, file_);
  store.RestoreFloatingLicenses();
  controllers::LeaseController leases(table, store);
  auto server = ServeRoutes(leases, table);
  ASSERT_TRUE(server->ok());

  const models::PoolIndex cad = models::PoolIndexOf("cad");
  auto in_use = [&] {
    return table.WithLock([&](repository::LeaseSlots& slots) {
      return slots.GetPoolUsage(clock::Now())[cad].InUse;
    });
  };
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      ASSERT_LE(in_use(), kSeats);
      std::this_thread::yield();
    }
  });

  // Phase 1: every client tries once, all at the same moment. Phase 2:
  // those without a lease try again until they get one.
  std::atomic<int> phase{0};
  std::atomic<int> ready{0};
  std::atomic<int> granted{0};
  std::atomic<int> refused{0};
  std::vector<std::string> ids(kClients);
  Budget budget(60000ms);
  std::vector<std::thread> clients;
  clients.reserve(kClients);
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c, port = server->port()] {
      HttpClient client(port);
      const std::string body =
          R"({"hostname":"client-)" + std::to_string(c) +
          R"(","metadata":[{"key":"product","value":"cad"}]})";
      ready.fetch_add(1);
      // Returns true once granted.
      auto try_once = [&] {
        auto [status, text] =
            client.Do(http::verb::post, "/api/floating-licenses", body);
        if (status == 200) {
          ids[c] = std::string(json::parse(text).at("id").as_string());
          granted.fetch_add(1);
          return true;
        }
        EXPECT_EQ(status, 409) << text;
        refused.fetch_add(1);
        return false;
      };
      while (phase.load() < 1) std::this_thread::yield();
      if (try_once()) return;
      while (phase.load() < 2 && !done.load()) {
        std::this_thread::sleep_for(1ms);
      }
      while (!done.load() && !budget.Over()) {
        if (try_once()) return;
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  while (ready.load() < kClients) std::this_thread::sleep_for(1ms);
  auto wait_for = [&](int want) {
    while (granted.load() < want && !budget.Over()) {
      std::this_thread::sleep_for(2ms);
    }
    return granted.load();
  };
  phase.store(1);  // the race
  // Everyone has answered once: the granted and the refused.
  while (granted.load() + refused.load() < kClients && !budget.Over()) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(granted.load(), kSeats);
  EXPECT_EQ(in_use(), kSeats);

  phase.store(2);  // the refused now try again and again
  std::vector<std::string> holders;
  for (const std::string& id : ids) {
    if (!id.empty()) holders.push_back(id);
  }
  ASSERT_EQ(holders.size(), static_cast<size_t>(kSeats));
  HttpClient admin(server->port());
  for (int d = 0; d < kDrops; ++d) {
    EXPECT_EQ(
        admin.Do(http::verb::delete_, "/api/floating-licenses/" + holders[d])
            .first,
        204);
    EXPECT_EQ(wait_for(kSeats + d + 1), kSeats + d + 1);
  }
  // Only the drops made room.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(granted.load(), kSeats + kDrops);
  // Every lease lapses at once: the seats free without a sweep.
  clock::AdvanceForTesting(kLeaseDuration + kGrace + 1);
  EXPECT_EQ(wait_for(2 * kSeats + kDrops), 2 * kSeats + kDrops);
  std::this_thread::sleep_for(20ms);
  done.store(true);
  for (auto& t : clients) t.join();
  reader.join();
  EXPECT_EQ(granted.load(), 2 * kSeats + kDrops);
  EXPECT_EQ(in_use(), kSeats);
  auto [status, text] = admin.Do(
      http::verb::get, std::string("/api/server/pools?apiKey=") + kApiKey);
  ASSERT_EQ(status, 200);
  const json::value cad_line = json::parse(text).as_array()[0];
  EXPECT_EQ(cad_line.at("inUse").to_number<int64_t>(), kSeats);
  EXPECT_EQ(cad_line.at("denied").to_number<int64_t>(), refused.load());
  server.reset();
  store.Stop();
}

// A renewing writer times every wait for the table's lock while readers run
// searched, sorted and late pages, the plain list and the counts over a
// table of many leases: no reader holds the lock for long, nor takes it
// again ahead of a waiting writer. The longest wait measured here was
// 2.5 ms in the debug build and 11 ms under ThreadSanitizer (one piece of
// the plain list); one holding over the whole table lasts about 60 and
// 200 ms.
TEST(TableLockTest, AdminReadsNeverKeepAWriterWaitingLong) {
  constexpr int kLeases = 100'000;
  constexpr int64_t kMaxWaitNanos = kThreadSanitizer ? 60'000'000 : 20'000'000;
  clock::SetForTesting(kT);
  repository::LeaseTable table;
  table.WithLock([](repository::LeaseSlots& slots) {
    for (int i = 0; i < kLeases; ++i) {
      FloatingLicense l;
      l.Id = "id-" + std::to_string(i);
      l.Fingerprint = "key-" + std::to_string(i);
      l.Hostname = "host-" + std::to_string(kLeases - i);
      l.Ip = "10.1." + std::to_string(i % 250) + "." + std::to_string(i % 7);
      l.Os = i % 2 ? "Linux" : "Windows";
      l.CreatedAt = l.UpdatedAt = kT;
      l.ExpiresAt = kT + kLeaseDuration;
      l.IsValid = true;
      slots.CreateFloatingLicense(l, kT);
    }
  });
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  auto reader = [&](int kind) {
    using floating_license::ListSort;
    while (!done.load()) {
      floating_license::ListQuery q;
      switch (kind) {
        case 0:
          q.Search = "host-9";
          break;
        case 1:
          q.Sort = ListSort::kHostname;
          break;
        case 2:
          q.Offset = kLeases - 10;
          q.Sort = ListSort::kExpiresAt;
          q.Descending = true;
          break;
        default:
          (void)floating_license::GetFloatingLicensesJson(table);
          (void)table.GetFloatingLicensesCount();
          reads.fetch_add(1);
          continue;
      }
      (void)floating_license::GetFloatingLicensesPageJson(table, q);
      reads.fetch_add(1);
    }
  };
  std::vector<std::thread> readers;
  for (int kind = 0; kind < 4; ++kind) readers.emplace_back(reader, kind);
  int64_t longest = 0;
  const auto budget = std::chrono::steady_clock::now() + 3s;
  int renews = 0;
  // At least a few reads of each kind overlap the renews.
  while (renews < 20'000 && (reads.load() < 8 || renews < 500) &&
         std::chrono::steady_clock::now() < budget) {
    const int i = renews++ % kLeases;
    const auto asked = std::chrono::steady_clock::now();
    table.WithLock(
        repository::LockHolder::kRenew, [&](repository::LeaseSlots& slots) {
          longest = std::max<int64_t>(
              longest, std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - asked)
                           .count());
          auto l = slots.GetFloatingLicense("id-" + std::to_string(i), kT);
          ASSERT_TRUE(l.has_value());
          l->UpdatedAt = kT;
          slots.UpdateFloatingLicense(*l, kT);
        });
    std::this_thread::sleep_for(100us);
  }
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_GE(reads.load(), 4);
  EXPECT_LT(longest, kMaxWaitNanos)
      << "longest wait " << longest / 1000 << " us over " << renews
      << " renews and " << reads.load() << " reads";
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// The lease caps under a race: threads take leases at once from two
// addresses; exactly as many new ones as the caps allow are made, since
// each check is made under the holding that stores.
TEST_F(ConcurrencyTest, ConcurrentTakesNeverPassTheLeaseCaps) {
  constexpr int kThreads = 8;
  constexpr int kTakes = 40;  // each thread's, 160 for each address
  repository::LeaseTable table;
  std::atomic<int> granted[2] = {0, 0};
  // The caps are set before the threads start: they only read them.
  auto race = [&](int per_address, int in_all, const std::string& hosts) {
    config::MutableConfig().Server.MaxLeasesPerIp = per_address;
    config::MutableConfig().Server.MaxLeases = in_all;
    granted[0] = granted[1] = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const int address = t % 2;
        const std::string ip = address == 0 ? "10.0.0.1" : "10.0.0.2";
        for (int n = 0; n < kTakes; ++n) {
          request_models::FloatingLicense r;
          r.Hostname = hosts + std::to_string(t) + "-" + std::to_string(n);
          auto take = floating_license::CreateFloatingLicense(table, r, ip);
          if (take.Lease) granted[address].fetch_add(1);
        }
      });
    }
    for (std::thread& t : threads) t.join();
  };
  race(30, 0, "a");
  EXPECT_EQ(granted[0].load(), 30);
  EXPECT_EQ(granted[1].load(), 30);
  // The same hosts again: those that hold a lease refresh it at the cap.
  race(30, 0, "a");
  EXPECT_EQ(granted[0].load() + granted[1].load(), 60);
  EXPECT_EQ(table.GetFloatingLicensesCount(), 60);
  // 100 in all, up to 90 for each: the two share 40 more.
  race(90, 100, "b");
  EXPECT_EQ(granted[0].load() + granted[1].load(), 40);
  EXPECT_EQ(table.GetFloatingLicensesCount(), 100);
  table.WithLock([](repository::LeaseSlots& slots) {
    EXPECT_EQ(slots.HeldBy("10.0.0.1") + slots.HeldBy("10.0.0.2"), 100);
  });
}

}  // namespace
}  // namespace corvane
