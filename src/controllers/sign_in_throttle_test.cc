// Tests of the sign-in throttle: when the delay starts, how it grows, what
// forgives an address, and the bound on the table.
#include "controllers/sign_in_throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::controllers {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr int64_t kNow = 1'700'000'000;

void Fail(SignInThrottle& t, std::string_view address, int times,
          int64_t now = kNow) {
  for (int i = 0; i < times; ++i) t.Failed(address, now);
}

TEST(SignInThrottle, DelayDoublesAfterTenFailuresUpToThirtySeconds) {
  SignInThrottle t;
  Fail(t, "10.0.0.1", 9);
  EXPECT_EQ(t.DelayFor("10.0.0.1", kNow), 0ms);
  const milliseconds expected[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  for (milliseconds delay : expected) {
    t.Failed("10.0.0.1", kNow);
    EXPECT_EQ(t.DelayFor("10.0.0.1", kNow), delay);
  }
  EXPECT_EQ(t.DelayFor("10.0.0.2", kNow), 0ms);
  Fail(t, "10.0.0.1", 1000);
  EXPECT_EQ(t.DelayFor("10.0.0.1", kNow), 30s);
}

TEST(SignInThrottle, SuccessOrAQuietMinuteForgives) {
  SignInThrottle t;
  Fail(t, "10.0.0.1", 12);
  EXPECT_EQ(t.DelayFor("10.0.0.1", kNow + 59), 4s);
  EXPECT_EQ(t.DelayFor("10.0.0.1", kNow + 60), 0ms);
  t.Succeeded("10.0.0.1");
  EXPECT_EQ(t.DelayFor("10.0.0.1", kNow), 0ms);
  Fail(t, "10.0.0.1", 10);
  EXPECT_EQ(t.DelayFor("10.0.0.1", kNow), 1s);
  // A new failure after the quiet minute starts the count again.
  t.Failed("10.0.0.1", kNow + 60);
  EXPECT_EQ(t.DelayFor("10.0.0.1", kNow + 60), 0ms);
}

// Ten failures must come within a minute of the first; when they do not,
// the count starts again.
TEST(SignInThrottle, FailuresCountWithinOneMinute) {
  SignInThrottle t;
  Fail(t, "10.0.0.1", 9, kNow);
  t.Failed("10.0.0.1", kNow + 60);
  EXPECT_EQ(t.DelayFor("10.0.0.1", kNow + 60), 0ms);
  Fail(t, "10.0.0.1", 9, kNow + 119);
  EXPECT_EQ(t.DelayFor("10.0.0.1", kNow + 119), 1s);
}

TEST(SignInThrottle, TableIsBoundedAndForgetsTheOldestFirst) {
  SignInThrottle t(3);
  Fail(t, "a", 10, kNow);
  Fail(t, "b", 10, kNow + 1);
  Fail(t, "c", 10, kNow + 2);
  Fail(t, "a", 1, kNow + 3);  // "a" failed last now
  Fail(t, "d", 1, kNow + 4);
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.DelayFor("b", kNow + 4), 0ms);
  EXPECT_EQ(t.DelayFor("a", kNow + 4), 2s);
  EXPECT_EQ(t.DelayFor("c", kNow + 4), 1s);
  // Records a minute old leave when the next failure comes.
  Fail(t, "e", 1, kNow + 63);
  EXPECT_EQ(t.size(), 2u);
}

}  // namespace
}  // namespace corvane::controllers
