// Tests of the connection table on a made-up clock and made-up sockets:
// which connections the deadlines, the per-address cap and the pressure
// relief end, and when the warning is given.
#include "http_server/connection_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane::http_server {
namespace {

using namespace std::chrono_literals;

const SteadyTime kStart = SteadyTime() + 1000h;

class ConnectionTableTest : public ::testing::Test {
 protected:
  ConnectionTable& Make(ConnectionLimits limits) {
    table_.emplace(
        limits, [this](platform::SocketHandle s) { interrupted_.insert(s); },
        [this](std::string_view line) { warnings_.emplace_back(line); });
    return *table_;
  }

  // `count` connections from one address, sockets 0 onwards, the i-th in
  // `phase` since kStart + i seconds.
  std::vector<ConnectionTable::Ticket> AdmitMany(size_t count, Phase phase) {
    std::vector<ConnectionTable::Ticket> held;
    for (size_t i = 0; i < count; ++i) {
      held.push_back(table_->Admit(i, "10.0.0.1", false, phase,
                                   kStart + std::chrono::seconds(i)));
    }
    return held;
  }

  std::optional<ConnectionTable> table_;
  std::set<platform::SocketHandle> interrupted_;
  std::vector<std::string> warnings_;
};

TEST_F(ConnectionTableTest, DeadlinesEndOnlyWhatWasStartedAndNotFinished) {
  struct Case {
    Phase phase;
    std::chrono::milliseconds waited;
    bool ended;
  };
  const Case cases[] = {
      {Phase::kHandshake, 999ms, false}, {Phase::kHandshake, 1000ms, true},
      {Phase::kHead, 1999ms, false},     {Phase::kHead, 2000ms, true},
      {Phase::kDrain, 2999ms, false},    {Phase::kDrain, 3000ms, true},
      {Phase::kIdle, 100h, false},       {Phase::kBusy, 100h, false},
  };
  ConnectionTable& table = Make({1000, 0, 1s, 2s, 3s});
  for (const Case& c : cases) {
    interrupted_.clear();
    auto ticket = table.Admit(7, "10.0.0.1", false, Phase::kIdle, kStart);
    ticket.Enter(c.phase, kStart);
    table.Sweep(kStart + c.waited);
    EXPECT_EQ(interrupted_.count(7), c.ended ? 1u : 0u)
        << static_cast<int>(c.phase) << " " << c.waited.count();
    // Ended once only, however often the sweep runs.
    interrupted_.clear();
    table.Sweep(kStart + c.waited + 1h);
    if (c.ended) {
      EXPECT_TRUE(interrupted_.empty());
    }
  }
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.SweepInterval(), 250ms);
}

TEST_F(ConnectionTableTest, ZeroDeadlinesNeverEndAConnection) {
  ConnectionTable& table = Make({1000, 0, 0ms, 0ms, 0ms});
  auto ticket = table.Admit(1, "10.0.0.1", false, Phase::kHandshake, kStart);
  table.Sweep(kStart + 1000h);
  EXPECT_TRUE(interrupted_.empty());
  EXPECT_EQ(table.SweepInterval(), 1000ms);
}

TEST_F(ConnectionTableTest, PerAddressCapSparesOtherAddressesAndProxies) {
  ConnectionTable& table = Make({1000, 2, 1s, 1s, 1s});
  std::vector<ConnectionTable::Ticket> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(table.Admit(i, "10.0.0.1", false, Phase::kIdle, kStart));
    EXPECT_TRUE(held.back());
  }
  EXPECT_FALSE(table.Admit(2, "10.0.0.1", false, Phase::kIdle, kStart));
  EXPECT_TRUE(table.Admit(3, "10.0.0.2", false, Phase::kIdle, kStart));
  for (int i = 0; i < 3; ++i) {
    held.push_back(table.Admit(4 + i, "10.0.0.1", true, Phase::kIdle, kStart));
    EXPECT_TRUE(held.back()) << "trusted proxy " << i;
  }
  held[0].Leave();
  EXPECT_TRUE(table.Admit(8, "10.0.0.1", false, Phase::kIdle, kStart));
  EXPECT_EQ(table.size(), 4u);  // held[1] and the three of the proxy
  EXPECT_TRUE(interrupted_.empty());
}

// Capacity 20: at 18 open connections the longest idle go until 15 remain
// (below 16); busy ones and the one just admitted stay.
TEST_F(ConnectionTableTest, PressureClosesTheLongestIdleUntilBelow80Percent) {
  ConnectionTable& table = Make({20, 0, 1s, 1s, 1s});
  std::vector<ConnectionTable::Ticket> held = AdmitMany(17, Phase::kIdle);
  held[0].Enter(Phase::kBusy, kStart + 20s);  // the oldest, but not idle
  held[3].Enter(Phase::kIdle, kStart + 30s);  // idle again since just now
  EXPECT_TRUE(interrupted_.empty());
  EXPECT_TRUE(warnings_.empty());
  held.push_back(
      table.Admit(17, "10.0.0.1", false, Phase::kIdle, kStart + 17s));
  EXPECT_EQ(interrupted_, (std::set<platform::SocketHandle>{1, 2, 4}));
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0],
            "Open connections near the limit (18 of 20): closing the longest "
            "idle ones");
  // Those already ended count as gone: the next sweep closes no more.
  table.Sweep(kStart + 31s);
  EXPECT_EQ(interrupted_.size(), 3u);
}

TEST_F(ConnectionTableTest, AnEpisodeEndsBelow80PercentAndTheNextWarnsAgain) {
  ConnectionTable& table = Make({10, 0, 1s, 1s, 1s});
  std::vector<ConnectionTable::Ticket> held = AdmitMany(9, Phase::kBusy);
  // Nothing idle to close: the sweep keeps trying, the warning stays one.
  table.Sweep(kStart);
  EXPECT_TRUE(interrupted_.empty());
  EXPECT_EQ(warnings_.size(), 1u);
  held[8].Enter(Phase::kIdle, kStart);
  table.Sweep(kStart);
  EXPECT_EQ(interrupted_, (std::set<platform::SocketHandle>{8}));
  held.resize(7);  // 7 open: below 8
  held.push_back(table.Admit(20, "10.0.0.1", false, Phase::kBusy, kStart));
  held.push_back(table.Admit(21, "10.0.0.1", false, Phase::kBusy, kStart));
  EXPECT_EQ(warnings_.size(), 2u);
}

// Below 10 the marks 90% and 80% fall on the same count: nothing is closed,
// and the server only pauses accepting at its cap.
TEST_F(ConnectionTableTest, SmallCapacitiesCloseNothing) {
  for (size_t capacity : {1u, 2u, 5u}) {
    ConnectionTable& table = Make({capacity, 0, 1s, 1s, 1s});
    auto held = AdmitMany(capacity, Phase::kIdle);
    table.Sweep(kStart + 1h);
    EXPECT_TRUE(interrupted_.empty()) << capacity;
    EXPECT_TRUE(warnings_.empty()) << capacity;
  }
}

}  // namespace
}  // namespace corvane::http_server
