// Tests of the connection table on a made-up clock and made-up sockets:
// which connections the deadlines, the per-address cap and the pressure
// relief end, in which order, when the warning is given, and the body bytes
// in flight per address.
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

// Deadlines of 1 to 6 seconds, one for each phase that has one.
ConnectionLimits Stepped(size_t capacity) {
  return {.capacity = capacity,
          .handshake = 1s,
          .head = 2s,
          .body = 3s,
          .body_step = 4s,
          .write_step = 5s,
          .drain = 6s};
}

// Every deadline `d`.
ConnectionLimits Limits(size_t capacity, size_t per_address,
                        std::chrono::milliseconds d) {
  return {.capacity = capacity,
          .per_address = per_address,
          .handshake = d,
          .head = d,
          .body = d,
          .body_step = d,
          .write_step = d,
          .drain = d};
}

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
      {Phase::kBody, 2999ms, false},     {Phase::kBody, 3000ms, true},
      {Phase::kBodyMore, 3999ms, false}, {Phase::kBodyMore, 4000ms, true},
      {Phase::kWrite, 4999ms, false},    {Phase::kWrite, 5000ms, true},
      {Phase::kDrain, 5999ms, false},    {Phase::kDrain, 6000ms, true},
      {Phase::kIdle, 100h, false},       {Phase::kBusy, 100h, false},
  };
  ConnectionTable& table = Make(Stepped(1000));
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
  ConnectionTable& table = Make(Limits(1000, 0, 0ms));
  auto ticket = table.Admit(1, "10.0.0.1", false, Phase::kHandshake, kStart);
  table.Sweep(kStart + 1000h);
  EXPECT_TRUE(interrupted_.empty());
  EXPECT_EQ(table.SweepInterval(), 1000ms);
}

TEST_F(ConnectionTableTest, PerAddressCapSparesOtherAddressesAndProxies) {
  ConnectionTable& table = Make(Limits(1000, 2, 1s));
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
  ConnectionTable& table = Make(Limits(20, 0, 1s));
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
            "idle ones, then the most stalled");
  // Those already ended count as gone: the next sweep closes no more.
  table.Sweep(kStart + 31s);
  EXPECT_EQ(interrupted_.size(), 3u);
}

TEST_F(ConnectionTableTest, AnEpisodeEndsBelow80PercentAndTheNextWarnsAgain) {
  ConnectionTable& table = Make(Limits(10, 0, 1s));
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

// Capacity 20, at 18 open: three go. The idle one first, however briefly
// idle; then the stalled by the share of their deadline used, whatever
// their phase. A handler's wait is never ended, nor a step younger than a
// second.
TEST_F(ConnectionTableTest, PressureClosesStalledAfterIdleMostOverdueFirst) {
  ConnectionTable& table = Make(Stepped(20));
  const SteadyTime now = kStart + 100s;
  std::vector<ConnectionTable::Ticket> held = AdmitMany(17, Phase::kBusy);
  held[0].Enter(Phase::kIdle, now - 1ms);
  held[2].Enter(Phase::kBody, now - 1200ms);      // 40% of 3 s
  held[3].Enter(Phase::kBodyMore, now - 3200ms);  // 80% of 4 s
  held[4].Enter(Phase::kWrite, now - 3500ms);     // 70% of 5 s
  held[5].Enter(Phase::kHead, now - 1100ms);      // 55% of 2 s
  held[6].Enter(Phase::kWrite, now - 999ms);      // not stalled yet
  held[7].Enter(Phase::kDrain, now - 3600ms);     // 60% of 6 s
  held[8].Enter(Phase::kBody, now - 1050ms);      // 35% of 3 s
  EXPECT_TRUE(interrupted_.empty());
  held.push_back(table.Admit(17, "10.0.0.1", false, Phase::kHead, now));
  EXPECT_EQ(interrupted_, (std::set<platform::SocketHandle>{0, 3, 4}));
  // With nothing idle, the next episode takes the stalled alone.
  held.resize(15);  // 12 open
  for (int i = 0; i < 6; ++i) {
    held.push_back(table.Admit(20 + i, "10.0.0.1", false, Phase::kBusy, now));
  }
  EXPECT_EQ(interrupted_, (std::set<platform::SocketHandle>{0, 3, 4, 7, 5, 2}));
  EXPECT_EQ(warnings_.size(), 2u);
}

TEST_F(ConnectionTableTest, BodyBytesInFlightAreBoundedPerAddress) {
  ConnectionLimits limits = Limits(1000, 0, 1s);
  limits.body_bytes_per_address = 100;
  {
    ConnectionTable& table = Make(limits);
    auto a1 = table.Admit(1, "10.0.0.1", false, Phase::kIdle, kStart);
    auto a2 = table.Admit(2, "10.0.0.1", false, Phase::kIdle, kStart);
    auto b = table.Admit(3, "10.0.0.2", false, Phase::kIdle, kStart);
    auto proxy = table.Admit(4, "10.0.0.1", true, Phase::kIdle, kStart);
    EXPECT_TRUE(a1.HoldBody(60));
    EXPECT_FALSE(a2.HoldBody(41));
    EXPECT_TRUE(a2.HoldBody(40));  // exactly at the bound
    EXPECT_FALSE(a2.HoldBody(1));
    EXPECT_TRUE(b.HoldBody(100));       // another address
    EXPECT_TRUE(proxy.HoldBody(1000));  // a trusted proxy is not counted
    a1.ReleaseBody();
    EXPECT_TRUE(a2.HoldBody(60));
    a2.Leave();  // what a connection held goes with it
    auto a3 = table.Admit(5, "10.0.0.1", false, Phase::kIdle, kStart);
    EXPECT_TRUE(a3.HoldBody(100));
    EXPECT_FALSE(a1.HoldBody(1));
  }
  // Without a bound nothing is refused.
  limits.body_bytes_per_address = 0;
  ConnectionTable& table = Make(limits);
  auto c = table.Admit(6, "10.0.0.1", false, Phase::kIdle, kStart);
  EXPECT_TRUE(c.HoldBody(size_t{1} << 40));
}

// Below 10 the marks 90% and 80% fall on the same count: nothing is closed,
// and the server only pauses accepting at its cap.
TEST_F(ConnectionTableTest, SmallCapacitiesCloseNothing) {
  for (size_t capacity : {1u, 2u, 5u}) {
    ConnectionTable& table = Make(Limits(capacity, 0, 1s));
    auto held = AdmitMany(capacity, Phase::kIdle);
    table.Sweep(kStart + 1h);
    EXPECT_TRUE(interrupted_.empty()) << capacity;
    EXPECT_TRUE(warnings_.empty()) << capacity;
  }
}

}  // namespace
}  // namespace corvane::http_server
