// Tests of the sign-in throttle: when refusals start, how long they last,
// one check at a time per address, what forgives an address, and the bound
// on the table.
#include "controllers/sign_in_throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::controllers {
namespace {

using namespace std::chrono_literals;
using Clock = SignInThrottle::Clock;

const Clock::time_point kStart = Clock::time_point{} + 1000h;

// A checked sign-in from `address` at `now` that fails; false when it was
// not admitted.
bool Fail(SignInThrottle& t, std::string_view address,
          Clock::time_point now = kStart) {
  auto check = t.Admit(address, now);
  if (!check) return false;
  check->Failed(now);
  return true;
}

void FailTimes(SignInThrottle& t, std::string_view address, int times,
               Clock::time_point now = kStart) {
  for (int i = 0; i < times; ++i) ASSERT_TRUE(Fail(t, address, now));
}

bool Admitted(SignInThrottle& t, std::string_view address,
              Clock::time_point now) {
  return t.Admit(address, now).has_value();
}

// Each failure comes at the first moment the throttle admits one again.
TEST(SignInThrottle, RefusalDoublesAfterTenFailuresUpToThirtySeconds) {
  SignInThrottle t;
  FailTimes(t, "10.0.0.1", 9);
  EXPECT_EQ(t.RefusedFor("10.0.0.1", kStart), 0ms);
  Clock::time_point now = kStart;
  const Clock::duration expected[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  for (Clock::duration refusal : expected) {
    ASSERT_TRUE(Fail(t, "10.0.0.1", now));
    EXPECT_EQ(t.RefusedFor("10.0.0.1", now), refusal);
    EXPECT_FALSE(Admitted(t, "10.0.0.1", now + refusal - 1ms));
    EXPECT_TRUE(Admitted(t, "10.0.0.2", now));
    now += refusal;
    EXPECT_TRUE(Admitted(t, "10.0.0.1", now));
  }
}

struct Attempt {
  Clock::duration at;  // after kStart
  const char* address;
  bool admitted;
};

struct Case {
  const char* name;
  std::function<void(SignInThrottle&)> before;
  std::vector<Attempt> attempts;
  size_t remembered;  // records afterwards
};

TEST(SignInThrottle, WhoIsAdmitted) {
  const Case cases[] = {
      {"nine failures are free",
       [](auto& t) { FailTimes(t, "a", 9); },
       {{0s, "a", true}},
       1},
      {"the tenth refuses for a second",
       [](auto& t) { FailTimes(t, "a", 10); },
       {{0s, "a", false},
        {999ms, "a", false},
        {0s, "b", true},
        {1s, "a", true}},
       1},
      {"refused attempts are not failures",
       [](auto& t) {
         FailTimes(t, "a", 10);
         for (int i = 0; i < 1000; ++i) t.Admit("a", kStart);
         ASSERT_TRUE(Fail(t, "a", kStart + 1s));
       },
       {{2999ms, "a", false}, {3s, "a", true}},
       1},
      {"ten failures must fall within a minute",
       [](auto& t) {
         FailTimes(t, "a", 9);
         ASSERT_TRUE(Fail(t, "a", kStart + 60s));
       },
       {{60s, "a", true}},
       1},
      {"a quiet minute forgives",
       [](auto& t) {
         FailTimes(t, "a", 10);
         ASSERT_TRUE(Fail(t, "b", kStart + 60s));
         ASSERT_TRUE(Fail(t, "a", kStart + 60s));
       },
       {{60s, "a", true}},
       2},
      {"a success forgives",
       [](auto& t) {
         FailTimes(t, "a", 10);
         auto check = t.Admit("a", kStart + 1s);
         ASSERT_TRUE(check);
         check->Succeeded();
         FailTimes(t, "a", 9, kStart + 1s);
       },
       {{1s, "a", true}},
       1},
      {"one check at a time per address",
       [](auto& t) {
         auto first = t.Admit("a", kStart);
         ASSERT_TRUE(first);
         EXPECT_FALSE(t.Admit("a", kStart));
         EXPECT_TRUE(t.Admit("b", kStart));
         auto moved = std::move(*first);
         first.reset();  // a moved-from check ends nothing
         EXPECT_FALSE(t.Admit("a", kStart));
       },
       {{0s, "a", true}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignInThrottle t;
    c.before(t);
    for (const Attempt& a : c.attempts) {
      EXPECT_EQ(Admitted(t, a.address, kStart + a.at), a.admitted)
          << a.address << " at +" << a.at.count();
    }
    EXPECT_EQ(t.size(), c.remembered);
  }
}

// The check ends however the handler leaves: told, or dropped untold.
TEST(SignInThrottle, OnlyOneCheckInFlightUnderParallelAttempts) {
  SignInThrottle t;
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  std::atomic<int> checks{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 2000; ++n) {
        auto check = t.Admit("a", kStart);
        if (!check) continue;
        const int now_in = ++in_flight;
        int seen = most.load();
        while (now_in > seen && !most.compare_exchange_weak(seen, now_in)) {
        }
        ++checks;
        --in_flight;
        if ((n + i) % 2 == 0) check->Succeeded();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_GT(checks.load(), 0);
  EXPECT_TRUE(Admitted(t, "a", kStart));
}

TEST(SignInThrottle, TableIsBoundedAndForgetsTheOldestFirst) {
  SignInThrottle t(3);
  FailTimes(t, "a", 9, kStart);
  FailTimes(t, "b", 10, kStart + 1s);
  FailTimes(t, "c", 10, kStart + 2s);
  FailTimes(t, "a", 1, kStart + 3s);  // "a" failed last now
  FailTimes(t, "d", 1, kStart + 4s);
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.RefusedFor("b", kStart + 1s), 0ms);
  EXPECT_EQ(t.RefusedFor("a", kStart + 3s), 1s);
  EXPECT_EQ(t.RefusedFor("c", kStart + 2s), 1s);
  // Records a minute old leave when the next failure comes.
  FailTimes(t, "e", 1, kStart + 63s);
  EXPECT_EQ(t.size(), 2u);
}

}  // namespace
}  // namespace corvane::controllers
