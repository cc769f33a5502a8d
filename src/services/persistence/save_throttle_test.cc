// The save throttle against a clock the test moves.
#include "services/persistence/save_throttle.h"

#include <gtest/gtest.h>

namespace corvane::persistence {
namespace {

TEST(SaveThrottle, OneSavePerIntervalAndOneTrailingSave) {
  SaveThrottle t(60);
  EXPECT_TRUE(t.Changed(1000));  // first change: at once
  EXPECT_FALSE(t.TrailingDueAt());
  EXPECT_FALSE(t.Changed(1030));  // within the interval
  EXPECT_FALSE(t.Changed(1060));  // exactly the interval is still within
  EXPECT_EQ(t.TrailingDueAt(), 1061);
  EXPECT_FALSE(t.TakeTrailing(1060));
  EXPECT_TRUE(t.TakeTrailing(1061));
  EXPECT_FALSE(t.TakeTrailing(1200));  // taken once
  EXPECT_FALSE(t.Changed(1100));       // the trailing save counts as a save
  EXPECT_TRUE(t.Changed(1122));
}

TEST(SaveThrottle, AForcedSaveHoldsEveryChange) {
  SaveThrottle t(60);
  EXPECT_TRUE(t.Changed(100));
  EXPECT_FALSE(t.Changed(110));
  t.Saved(120);
  EXPECT_FALSE(t.TrailingDueAt());
  EXPECT_FALSE(t.Changed(150));
  t.Clear();
  EXPECT_FALSE(t.TakeTrailing(10000));
}

TEST(SaveThrottle, AClockThatJumpsNeitherStallsNorOverflows) {
  SaveThrottle t(60);
  EXPECT_TRUE(t.Changed(INT64_MAX));
  EXPECT_FALSE(t.Changed(INT64_MAX));
  EXPECT_EQ(t.TrailingDueAt(), INT64_MAX);
  EXPECT_TRUE(t.Changed(INT64_MIN));  // far backwards: open again
  EXPECT_FALSE(t.Changed(INT64_MIN + 5));
  EXPECT_TRUE(t.TakeTrailing(0));
}

}  // namespace
}  // namespace corvane::persistence
