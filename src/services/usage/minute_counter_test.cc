// Minute rows from the table's reports: the peak reached inside a minute,
// lapses from the counts at both ends, idle minutes, a start mid-minute.
#include "services/usage/minute_counter.h"

#include <gtest/gtest.h>

namespace corvane::usage {
namespace {

constexpr int64_t kT0 = 1'765'929'600;  // a whole minute

TEST(MinuteCounter, ALeaseTakenAndDroppedInOneMinuteCountsInItsPeak) {
  MinuteCounter c;
  c.MinuteStarted(kT0, "cad", 2);
  c.Took(kT0 + 10, "cad", 3);
  c.Dropped(kT0 + 20, "cad");
  c.Renewed(kT0 + 25, "cad");
  c.Took(kT0 + 30, "cad", 3);
  c.Dropped(kT0 + 40, "cad");
  c.Denied(kT0 + 41, "cad");
  EXPECT_TRUE(c.TakeEnded().empty());  // the minute is still open
  EXPECT_EQ(c.Open(),
            (std::vector<UsageRow>{{kT0, "cad", {3, 2, 1, 2, 0, 1}}}));
  c.MinuteStarted(kT0 + 60, "cad", 2);
  EXPECT_EQ(c.TakeEnded(),
            (std::vector<UsageRow>{{kT0, "cad", {3, 2, 1, 2, 0, 1}}}));
  EXPECT_TRUE(c.TakeEnded().empty());
}

TEST(MinuteCounter, MinuteRowsFollowTheCountsAtBothEnds) {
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
    c.MinuteStarted(kT0, "p", k.start);
    int64_t live = k.start;
    for (int i = 0; i < k.takes; ++i) c.Took(kT0 + 1, "p", ++live);
    for (int i = 0; i < k.drops; ++i) c.Dropped(kT0 + 2, "p");
    c.MinuteStarted(kT0 + 60, "p", k.end);
    const std::vector<UsageRow> rows = c.TakeEnded();
    if (!k.row) {
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (UsageRow{kT0, "p", k.want}));
  }
}

// Counting that starts in the middle of a minute (a restart) gives a row
// for that minute's rest, which the database adds to the earlier part.
TEST(MinuteCounter, AStartMidMinuteCountsTheRestOfIt) {
  MinuteCounter c;
  c.MinuteStarted(kT0 + 30, "cad", 1);
  c.Took(kT0 + 40, "cad", 2);
  c.Took(kT0 + 50, "view", 1);  // a pool with no boundary yet
  c.MinuteStarted(kT0 + 60, "cad", 2);
  c.MinuteStarted(kT0 + 60, "view", 1);
  c.MinuteStarted(kT0 + 120, "cad", 2);
  EXPECT_EQ(c.TakeEnded(), (std::vector<UsageRow>{
                               {kT0, "cad", {2, 1, 0, 0, 0, 0}},
                               {kT0, "view", {1, 1, 0, 0, 0, 0}},
                               {kT0 + 60, "cad", {2, 0, 0, 0, 0, 0}},
                           }));
}

}  // namespace
}  // namespace corvane::usage
