// The reports from their rows: sums and order of the top and the denials,
// and utilisation over working hours (percentile, share at full, the
// weekday x hour matrix), its fallback to hours and a 23-hour day.
#include "services/usage/reports.h"

#include <gtest/gtest.h>

// Its own namespace, for the unity build.
namespace corvane::usage::reports_test {
namespace {

constexpr int64_t kMonday = 1799020800;  // 2027-01-04T00:00:00Z

ClientDay Day(int64_t day, std::string user, std::string host, int64_t secs,
              int64_t takes, int64_t denials, int64_t peak, int64_t last) {
  return {day,
          "cad",
          std::move(user),
          std::move(host),
          secs,
          takes,
          denials,
          0,
          peak,
          day,
          last};
}

TEST(ReportsTest, TopAndDenialsSumTheDaysOfEachKey) {
  const std::vector<ClientDay> days = {
      Day(kMonday, "u1", "pc1", 3600, 2, 0, 1, kMonday + 10),
      Day(kMonday + kDay, "u1", "pc2", 1800, 1, 3, 2, kMonday + kDay + 5),
      Day(kMonday, "u2", "pc2", 7200, 1, 1, 1, kMonday + 20),
      Day(kMonday, "u3", "pc3", 0, 0, 4, 0, kMonday + 30),
  };
  EXPECT_EQ(TopReport(days, ReportBy::kUser, 50),
            (std::vector<TopRow>{{"u2", 7200, 1, 1, 1, kMonday + 20},
                                 {"u1", 5400, 3, 3, 2, kMonday + kDay + 5},
                                 {"u3", 0, 0, 4, 0, kMonday + 30}}));
  EXPECT_EQ(TopReport(days, ReportBy::kHost, 1),
            (std::vector<TopRow>{{"pc2", 9000, 2, 4, 2, kMonday + kDay + 5}}));
  EXPECT_TRUE(TopReport(days, ReportBy::kGroup, 50).empty());
  EXPECT_EQ(DenialsReport(days, ReportBy::kUser),
            (std::vector<DenialRow>{{"u3", 4}, {"u1", 3}, {"u2", 1}}));
  EXPECT_EQ(DenialsReport(days, ReportBy::kReason),
            (std::vector<DenialRow>{{kFullPool, 8}}));
  EXPECT_TRUE(TopReport({}, ReportBy::kUser, 50).empty());
}

std::vector<UsageRow> Minutes(int64_t from, int64_t count, int64_t peak) {
  std::vector<UsageRow> rows;
  for (int64_t m = 0; m < count; ++m) {
    rows.push_back({from + m * kMinute, "cad", {peak, 0, 0, 0, 0, 0}});
  }
  return rows;
}

TEST(ReportsTest, UtilisationOverTheWorkingHours) {
  // Monday: 09:00-09:19 full (2 of 2), 10:00-10:59 one seat; denials at
  // 07:00 (before work) and 09:05.
  std::vector<UsageRow> rows = Minutes(kMonday + 9 * kHour, 20, 2);
  for (const UsageRow& r : Minutes(kMonday + 10 * kHour, 60, 1)) {
    rows.push_back(r);
  }
  rows.push_back({kMonday + 7 * kHour, "cad", {0, 0, 0, 0, 0, 3}});
  rows[5].Counts.Denials = 1;
  const std::vector<PoolUtilisation> got =
      UtilisationReport({{"cad", 2}}, rows, {}, kMonday, kMonday + 7 * kDay, 0,
                        WorkingHours{}, time_zone::Zone());
  ASSERT_EQ(got.size(), 1u);
  const PoolUtilisation& u = got[0];
  const double working = 5 * 600;  // five days of ten hours
  EXPECT_DOUBLE_EQ(u.Average, (20 * 2 + 60) / working);
  EXPECT_EQ(u.Peak, 2);
  EXPECT_EQ(u.P95, 0);
  EXPECT_DOUBLE_EQ(*u.ShareAtFull, 20 / working);
  EXPECT_EQ(u.Denials, 1);
  EXPECT_DOUBLE_EQ(u.Matrix[0][9], 2);
  EXPECT_DOUBLE_EQ(u.Matrix[0][10], 1);
  EXPECT_DOUBLE_EQ(u.Matrix[1][9], 0);

  // One working day only: 95% of its 600 minutes reach into the ones.
  WorkingHours monday;
  monday.Days = {true, false, false, false, false, false, false};
  const PoolUtilisation one =
      UtilisationReport({{"cad", std::nullopt}}, rows, {}, kMonday,
                        kMonday + kDay, 0, monday, time_zone::Zone())[0];
  EXPECT_EQ(one.P95, 1);
  EXPECT_FALSE(one.ShareAtFull);

  // Minutes no longer kept: the hour's peak stands for each of its minutes
  // and its denials count once.
  const PoolUtilisation hours = UtilisationReport(
      {{"cad", 2}}, {}, {{kMonday + 9 * kHour, "cad", {2, 0, 0, 0, 0, 4}}},
      kMonday, kMonday + kDay, kMonday + kDay, monday, time_zone::Zone())[0];
  EXPECT_DOUBLE_EQ(*hours.ShareAtFull, 60 / 600.0);
  EXPECT_EQ(hours.Denials, 4);
}

#ifndef _WIN32  // no system zone files there
TEST(ReportsTest, TheMatrixFollowsLocalHoursOnA23HourDay) {
  auto berlin =
      time_zone::Zone::Named("Europe/Berlin", time_zone::SystemZoneDirectory());
  ASSERT_TRUE(berlin.ok());
  const int64_t start = 1806188400;  // Sunday 2027-03-28, 00:00 local
  const PoolUtilisation u =
      UtilisationReport({{"cad", 2}}, Minutes(start, 23 * 60, 1), {}, start,
                        start + 23 * kHour, 0, WorkingHours{}, *berlin)[0];
  for (size_t h = 0; h < 24; ++h) {
    EXPECT_DOUBLE_EQ(u.Matrix[6][h], h == 2 ? 0 : 1) << h;  // 02:00 skipped
  }
  EXPECT_DOUBLE_EQ(u.Matrix[5][23], 0);  // nothing on the Saturday
  EXPECT_EQ(u.Peak, 0);                  // a Sunday is not a working day
}
#endif

}  // namespace
}  // namespace corvane::usage::reports_test
