// The sweep ticker: the tick arithmetic with made-up times, and the thread
// with short intervals, asserting only orderings that cannot flake.
#include "services/persistence/sweeper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

namespace corvane::persistence {
namespace {

using std::chrono::seconds;
using Clock = TickSchedule::Clock;

// Each row is traced against a 60 second interval. In "a tick during a pass waits", the start at
// 60 sets the next tick to number 2 (120). The end at 130 finds it already past, so it becomes the
// waiting one and NextPass() stays at 120. With the end at 310 the ticks at 180, 240 and 300 fall
// too, but the start at 310 skips to tick 6, so 360 follows.
TEST(TickSchedule, OneTickWaitsDuringAPassTheRestAreDropped) {
  struct Pass {
    int64_t start, end;  // seconds after the ticker started
    int64_t next;        // NextPass() afterwards
  };
  struct Case {
    const char* name;
    std::vector<Pass> passes;
  };
  const Case cases[] = {
      {"short passes keep the schedule", {{60, 70, 120}, {120, 130, 180}}},
      {"a tick during a pass waits", {{60, 130, 120}, {130, 140, 180}}},
      {"many ticks during a pass: one waits",
       {{60, 310, 120}, {310, 320, 360}, {360, 370, 420}}},
      {"a tick exactly at the end waits", {{60, 120, 120}, {120, 121, 180}}},
      {"a late start drops the missed ticks", {{250, 251, 300}}},
  };
  // The schedule only adds to and subtracts from its start, so the clock's epoch serves and no
  // real time is read.
  const Clock::time_point s{};
  for (const Case& c : cases) {
    TickSchedule t(s, seconds(60));
    EXPECT_EQ(t.NextPass(), s + seconds(60)) << c.name;
    for (const Pass& p : c.passes) {
      // PassStarted() requires a time not before NextPass(); a row that breaks this ends the test
      // here.
      ASSERT_LE(t.NextPass(), s + seconds(p.start)) << c.name;
      t.PassStarted(s + seconds(p.start));
      t.PassEnded(s + seconds(p.end));
      EXPECT_EQ(t.NextPass(), s + seconds(p.next))
          << c.name << ", pass at " << p.start;
    }
  }
}

TEST(Sweeper, FirstPassComesOneIntervalAfterStart) {
  Sweeper sweeper;
  std::promise<Clock::time_point> first;
  std::atomic<int> passes{0};
  // Read before Start() reads the clock itself, so the measured gap can only come out longer than
  // the interval, however slow the machine.
  const auto started = Clock::now();
  ASSERT_TRUE(sweeper.Start(std::chrono::milliseconds(30), [&] {
    // A promise takes one value and throws on a second, so later passes must not set it.
    if (passes++ == 0) first.set_value(Clock::now());
  }));
  auto at = first.get_future();
  ASSERT_EQ(at.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_GE(at.get() - started, std::chrono::milliseconds(30));
  // The pass uses locals declared after `sweeper`, which are destroyed before it. Joining here
  // keeps a late pass from touching them.
  sweeper.Stop();
}

TEST(Sweeper, StopLetsTheRunningPassFinishButStartsNoOther) {
  Sweeper sweeper;
  std::atomic<int> passes{0};
  std::promise<void> in_pass;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const auto interval = std::chrono::milliseconds(5);
  ASSERT_TRUE(sweeper.Start(interval, [&] {
    if (passes++ == 0) {
      in_pass.set_value();
      released.wait();
    }
  }));
  // From here on the first pass is known to be blocked on `released`, so the stop below surely
  // arrives in the middle of it.
  in_pass.get_future().wait();
  // Let ticks fall while the pass runs, so one is waiting at the stop.
  std::this_thread::sleep_for(interval * 4);
  // The order matters: the stop is set while the pass is still held, so the loop sees it before it
  // looks at the waiting tick. Calling Stop() before the release would join a thread that never
  // ends.
  sweeper.RequestStop();
  release.set_value();
  sweeper.Stop();  // waits for the pass
  EXPECT_EQ(passes.load(), 1);
}

TEST(Sweeper, StopBeforeTheFirstTickAndStartRules) {
  Sweeper never_started;
  never_started.Stop();  // nothing to stop

  Sweeper sweeper;
  std::atomic<int> passes{0};
  // A refused start leaves the sweeper unstarted, which is why the next call can succeed.
  EXPECT_FALSE(sweeper.Start(std::chrono::milliseconds(0), [] {}));
  ASSERT_TRUE(sweeper.Start(seconds(3600), [&] { ++passes; }));
  EXPECT_FALSE(sweeper.Start(seconds(1), [] {}));
  sweeper.Stop();  // returns without waiting for the hour
  EXPECT_EQ(passes.load(), 0);
  // The stop flag is never cleared, so a stopped sweeper cannot be started again.
  EXPECT_FALSE(sweeper.Start(seconds(1), [] {}));
}

TEST(Sweeper, KeepsTicking) {
  Sweeper sweeper;
  std::atomic<int> passes{0};
  std::promise<void> third;
  ASSERT_TRUE(sweeper.Start(std::chrono::milliseconds(2), [&] {
    if (++passes == 3) third.set_value();
  }));
  ASSERT_EQ(third.get_future().wait_for(seconds(30)),
            std::future_status::ready);
  sweeper.Stop();
  // The thread has been joined, so this count is final; the sleep spans five intervals in which a
  // surviving ticker would show.
  const int after_stop = passes.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(passes.load(), after_stop);
}

}  // namespace
}  // namespace corvane::persistence
