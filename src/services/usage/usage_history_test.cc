// The usage history over a real lease table with a fixed clock: exact peaks
// across minute boundaries, lapses found late by the sweep, the minute still
// open in the answers, events of every kind, and a restart mid-minute.
#include "services/usage/usage_history.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "common/clock.h"
#include "models/seat_pool.h"
#include "services/config/configuration.h"
#include "services/floating_license/floating_license.h"
#include "services/metrics/server_metrics.h"

namespace corvane::usage::history_test {
namespace {

namespace fs = std::filesystem;
using request_models::FloatingLicense;

constexpr int64_t kT0 = 1'765'929'600;  // a whole day

FloatingLicense Take(std::string hostname, std::string product) {
  FloatingLicense r;
  r.UserHash = "u-" + hostname;
  r.Hostname = std::move(hostname);
  r.Metadata = {{"product", std::move(product)}};
  return r;
}

class UsageHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = config::Config();
    config::MutableConfig().Server.LeaseDuration = 60;
    config::MutableConfig().Seats.PoolKey = "product";
    models::SetGracePeriod(15);
    clock::SetForTesting(kT0);
    dir_ = fs::temp_directory_path() /
           ("corvane_history_" + std::to_string(std::random_device{}()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Restart();
  }
  void TearDown() override {
    history_.reset();
    clock::ResetForTesting();
    config::MutableConfig() = saved_;
    fs::remove_all(dir_);
  }

  // A new history on the same file, as after a restart of the server.
  void Restart() {
    history_.reset();
    history_ =
        std::make_unique<UsageHistory>(table_, dir_ / "usage.db", Retention{});
    history_->Start(false);
  }

  std::string Got(const FloatingLicense& r) {
    auto take = floating_license::CreateFloatingLicense(table_, r, "10.0.0.7");
    return take.Lease ? take.Lease->Id : "";
  }

  std::vector<UsageRow> Minutes(std::optional<std::string> pool = {}) {
    auto rows = history_->Usage(kMinute, kT0, clock::Now(), pool);
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<UsageRow>{};
  }

  config::Configuration saved_;
  models::ScopedSeatPoolsForTesting pools_{{{"cad", 2}, {"view", {}}}};
  repository::LeaseTable table_;
  fs::path dir_;
  std::unique_ptr<UsageHistory> history_;
};

TEST_F(UsageHistoryTest, PeaksAreExactAcrossMinuteBoundaries) {
  const std::string a = Got(Take("a", "cad"));
  clock::AdvanceForTesting(10);
  const std::string b = Got(Take("b", "cad"));  // 2 live
  clock::AdvanceForTesting(5);
  ASSERT_TRUE(table_.DeleteFloatingLicense(b));  // back to 1 within the minute
  EXPECT_EQ(Got(Take("c", "view")).empty(), false);
  clock::AdvanceForTesting(50);  // kT0 + 65: the next minute
  history_->WriteNow();
  ASSERT_TRUE(table_.DeleteFloatingLicense(a));
  clock::AdvanceForTesting(60);  // nothing changes in this minute
  history_->WriteNow();
  EXPECT_EQ(Minutes(), (std::vector<UsageRow>{
                           {kT0, "cad", {2, 2, 0, 1, 0, 0}},
                           {kT0, "view", {1, 1, 0, 0, 0, 0}},
                           {kT0 + 60, "cad", {1, 0, 0, 1, 0, 0}},
                           // Taken at +15, it is live until +90.
                           {kT0 + 60, "view", {1, 0, 0, 0, 1, 0}},
                       }));
  // The hour holds the highest minute peak and the sums.
  auto hours = history_->Usage(kHour, kT0, clock::Now(), std::string("cad"));
  ASSERT_TRUE(hours.ok());
  EXPECT_EQ(*hours, (std::vector<UsageRow>{{kT0, "cad", {2, 2, 0, 2, 0, 0}}}));
}

// A lease stops being live at ExpiresAt + grace + 1; the sweep may find it
// a minute later, yet the lapse counts in the minute it happened.
TEST_F(UsageHistoryTest, LapsesCountWhereTheyHappenAndAreRecordedByTheSweep) {
  const std::string id = Got(Take("a", "view"));  // lapses at kT0 + 76
  clock::SetForTesting(kT0 + 150);
  table_.DeleteZombieLicenses();
  history_->WriteNow();
  EXPECT_EQ(Minutes(std::string("view")),
            (std::vector<UsageRow>{{kT0, "view", {1, 1, 0, 0, 0, 0}},
                                   {kT0 + 60, "view", {1, 0, 0, 0, 1, 0}}}));
  auto events =
      history_->Events(kT0, clock::Now(), std::string("lapse"), {}, 10);
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(*events,
            (std::vector<Event>{{kT0 + 76, "lapse", id, "view", "10.0.0.7", "a",
                                 false, "u-a", 1, 76}}));
}

TEST_F(UsageHistoryTest, EveryKindOfEventIsRecordedNewestFirst) {
  const std::string a = Got(Take("a", "cad"));
  clock::AdvanceForTesting(1);
  const std::string b = Got(Take("b", "cad"));
  clock::AdvanceForTesting(1);
  EXPECT_EQ(Got(Take("c", "cad")), "");  // the pool is full
  clock::AdvanceForTesting(1);
  ASSERT_TRUE(table_.DeleteFloatingLicense(a));
  clock::AdvanceForTesting(1);
  ASSERT_TRUE(table_.DeleteFloatingLicense(b, /*revoked=*/true));
  auto events = history_->Events(kT0, clock::Now(), {}, std::string("cad"), 10);
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(
      *events,
      (std::vector<Event>{
          {kT0 + 4, "revoke", b, "cad", "10.0.0.7", "b", false, "u-b", 1, 3},
          {kT0 + 3, "drop", a, "cad", "10.0.0.7", "a", false, "u-a", 1, 3},
          {kT0 + 2, "deny", "", "cad", "10.0.0.7", "c", false, "u-c", 1, 0},
          {kT0 + 1, "take", b, "cad", "10.0.0.7", "b", false, "u-b", 1, 0},
          {kT0, "take", a, "cad", "10.0.0.7", "a", false, "u-a", 1, 0},
      }));
  // Pages of the same, and the events of one host (any case, as text).
  auto page = history_->Events(kT0, clock::Now(), {}, std::string("cad"), 2,
                               std::nullopt, 2);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(*page,
            (std::vector<Event>(events->begin() + 2, events->begin() + 4)));
  auto of_b = history_->Events(kT0, clock::Now(), {}, {}, 10, "B", 0);
  ASSERT_TRUE(of_b.ok());
  EXPECT_EQ(*of_b, (std::vector<Event>{(*events)[0], (*events)[3]}));
  auto pattern = history_->Events(kT0, clock::Now(), {}, {}, 10, "%", 0);
  ASSERT_TRUE(pattern.ok());
  EXPECT_TRUE(pattern->empty());
  // The minute is still open, yet the answer holds it.
  EXPECT_EQ(Minutes(std::string("cad")),
            (std::vector<UsageRow>{{kT0, "cad", {2, 2, 0, 2, 0, 1}}}));
}

// A stop writes the open minute; after a restart in the same minute the
// rest of it adds to what was written.
TEST_F(UsageHistoryTest, ARestartMidMinuteAddsTheRestOfTheMinute) {
  Got(Take("a", "cad"));
  clock::AdvanceForTesting(20);
  Got(Take("b", "cad"));
  history_->Stop();
  clock::AdvanceForTesting(10);
  Restart();
  clock::AdvanceForTesting(10);
  Got(Take("c", "view"));
  clock::AdvanceForTesting(30);  // kT0 + 70
  history_->WriteNow();
  EXPECT_EQ(Minutes(), (std::vector<UsageRow>{
                           {kT0, "cad", {2, 2, 0, 0, 0, 0}},
                           {kT0, "view", {1, 1, 0, 0, 0, 0}},
                           {kT0 + 60, "cad", {2, 0, 0, 0, 0, 0}},
                           {kT0 + 60, "view", {1, 0, 0, 0, 0, 0}},
                       }));
}

// The client roll-up: a day is written once it has ended, the open day at
// the stop; a lease held across midnight counts in both.
TEST_F(UsageHistoryTest, ClientDaysAreWrittenWhenTheDayEndsAndAtStop) {
  clock::SetForTesting(kT0 + kDay - 30);
  const std::string a = Got(Take("a", "cad"));
  clock::AdvanceForTesting(60);
  ASSERT_TRUE(table_.DeleteFloatingLicense(a));
  history_->WriteNow();
  auto stored = [&] {
    auto db = UsageDb::Open(dir_ / "usage.db", clock::Now());
    EXPECT_TRUE(db.ok());
    auto days = (*db)->ClientDays(0, kT0 + 9 * kDay, std::nullopt);
    EXPECT_TRUE(days.ok());
    return *days;
  };
  const ClientDay before{kT0, "cad", "u-a",           "a",           30, 1, 0,
                         0,   1,     kT0 + kDay - 30, kT0 + kDay - 1};
  const ClientDay after{kT0 + kDay, "cad",          "u-a", "a", 30, 0, 0, 60, 0,
                        kT0 + kDay, kT0 + kDay + 30};
// A second connection to the open database fails under Wine.
#if !defined(_WIN32)
  EXPECT_EQ(stored(), std::vector<ClientDay>{before});
#endif
  auto all = history_->ClientDays(kT0, kT0 + kDay, std::string("cad"));
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, (std::vector<ClientDay>{before, after}));
  history_->Stop();
  EXPECT_EQ(stored(), (std::vector<ClientDay>{before, after}));
}

// A burst of more events in one minute than the history keeps waiting:
// the writer thread is woken by each batch, long before the minute ends
// (the clock stands still here), and every event is written.
TEST_F(UsageHistoryTest, ABurstOfEventsIsWrittenWholeInBatches) {
  history_.reset();
  history_ =
      std::make_unique<UsageHistory>(table_, dir_ / "usage.db", Retention{});
  history_->Start(true);
  config::MutableConfig().Server.MaxLeasesPerIp = 0;  // one address takes all
  const uint64_t lost_before = metrics::Server().UsageEventsLost.Value();
  constexpr int64_t kBurst =
      UsageHistory::kMaxUnwritten + 2 * UsageHistory::kEventBatch;
  constexpr int64_t kChunk = UsageHistory::kEventBatch;
  for (int64_t taken = 0; taken < kBurst;) {
    for (int64_t i = 0; i < kChunk; ++i, ++taken) {
      ASSERT_FALSE(Got(Take("h" + std::to_string(taken), "view")).empty())
          << taken;
    }
    // Bounded: a writer that is never woken leaves this at the minute's end.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Fewer than a batch may still wait for the minute's end.
    const int64_t due = taken - kChunk + 1;
    while (history_->EventsWritten() < due &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(history_->EventsWritten(), due) << "after " << taken;
  }
  auto events =
      history_->Events(kT0, clock::Now(), std::string("take"), {}, kBurst + 1);
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(static_cast<int64_t>(events->size()), kBurst);
  EXPECT_EQ(metrics::Server().UsageEventsLost.Value(), lost_before);
}

}  // namespace
}  // namespace corvane::usage::history_test
