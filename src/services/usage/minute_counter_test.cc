// Minute rows from the table's reports: the peak reached inside a minute,
// lapses from the counts at both ends, idle minutes, a start mid-minute.
#include "services/usage/minute_counter.h"

#include <gtest/gtest.h>

namespace corvane::usage {
namespace {

constexpr int64_t kT0 = 1'765'929'600;  // a whole minute

// Pool indexes as the tests list them.
constexpr models::PoolIndex kCad = 1, kView = 2;

class MinuteCounterTest : public ::testing::Test {
 protected:
  models::ScopedSeatPoolsForTesting pools_{{{"cad", 5}, {"view", {}}}};
};

TEST_F(MinuteCounterTest, ALeaseTakenAndDroppedInOneMinuteCountsInItsPeak) {
  MinuteCounter c;
  c.MinuteStarted(kT0, kCad, 2);
  c.Took(kT0 + 10, kCad, 3);
  c.Dropped(kT0 + 20, kCad);
  c.Renewed(kT0 + 25, kCad);
  c.Took(kT0 + 30, kCad, 3);
  c.Dropped(kT0 + 40, kCad);
  c.Denied(kT0 + 41, kCad);
  EXPECT_TRUE(c.TakeEnded().empty());  // the minute is still open
  EXPECT_EQ(c.Open(),
            (std::vector<UsageRow>{{kT0, "cad", {3, 2, 1, 2, 0, 1}}}));
  c.MinuteStarted(kT0 + 60, kCad, 2);
  EXPECT_EQ(c.TakeEnded(),
            (std::vector<UsageRow>{{kT0, "cad", {3, 2, 1, 2, 0, 1}}}));
  EXPECT_TRUE(c.TakeEnded().empty());
}

TEST_F(MinuteCounterTest, MinuteRowsFollowTheCountsAtBothEnds) {
  struct Case {
    const char* what;
    int64_t start, end;
    int64_t takes, drops;
    bool row;
    Counts want;
  } cases[] = {
      {"two lapsed, none dropped", 3, 1, 0, 0, true, {3, 0, 0, 0, 2, 0}},
      {"a take, then it and one more lapsed",
       1,
       0,
       1,
       0,
       true,
       {2, 1, 0, 0, 2, 0}},
      {"drops are not lapses", 2, 0, 0, 2, true, {2, 0, 0, 2, 0, 0}},
      {"leases held, nothing done", 5, 5, 0, 0, true, {5, 0, 0, 0, 0, 0}},
      {"no lease and nothing done: no row", 0, 0, 0, 0, false, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    MinuteCounter c;
    c.MinuteStarted(kT0, kCad, k.start);
    int64_t live = k.start;
    for (int i = 0; i < k.takes; ++i) c.Took(kT0 + 1, kCad, ++live);
    for (int i = 0; i < k.drops; ++i) c.Dropped(kT0 + 2, kCad);
    c.MinuteStarted(kT0 + 60, kCad, k.end);
    const std::vector<UsageRow> rows = c.TakeEnded();
    if (!k.row) {
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (UsageRow{kT0, "cad", k.want}));
  }
}

// Counting that starts in the middle of a minute (a restart) gives a row
// for that minute's rest, which the database adds to the earlier part.
TEST_F(MinuteCounterTest, AStartMidMinuteCountsTheRestOfIt) {
  MinuteCounter c;
  c.MinuteStarted(kT0 + 30, kCad, 1);
  c.Took(kT0 + 40, kCad, 2);
  c.Took(kT0 + 50, kView, 1);  // a pool with no boundary yet
  c.MinuteStarted(kT0 + 60, kCad, 2);
  c.MinuteStarted(kT0 + 60, kView, 1);
  c.MinuteStarted(kT0 + 120, kCad, 2);
  EXPECT_EQ(c.TakeEnded(), (std::vector<UsageRow>{
                               {kT0, "cad", {2, 1, 0, 0, 0, 0}},
                               {kT0, "view", {1, 1, 0, 0, 0, 0}},
                               {kT0 + 60, "cad", {2, 0, 0, 0, 0, 0}},
                           }));
}

}  // namespace
}  // namespace corvane::usage
