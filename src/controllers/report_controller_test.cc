// The report parameters (defaults, working hours and days, every refusal)
// and the bodies: decimals, pools without a limit, formula-safe CSV.
#include "controllers/report_controller.h"

#include <gtest/gtest.h>

#include <map>

// Its own namespace, for the unity build.
namespace corvane::controllers::report_test {
namespace {

constexpr int64_t kNow = 1'799'020'800;  // 2027-01-04T00:00:00Z

QueryValue Params(std::map<std::string, std::string> values) {
  return [values](std::string_view key) -> std::optional<std::string> {
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ReportRequestTest, DefaultsAndWorkingWeek) {
  auto r = ParseReportRequest(ReportKind::kTop, Params({}), kNow);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->By, usage::ReportBy::kUser);
  EXPECT_EQ(r->From, kNow - 30 * usage::kDay);
  EXPECT_EQ(r->To, kNow);
  EXPECT_EQ(r->Limit, 50);
  auto u = ParseReportRequest(
      ReportKind::kUtilisation,
      Params({{"hours", "7-19"}, {"days", "mon,wed-fri,sun"}}), kNow);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Work.FirstHour, 7);
  EXPECT_EQ(u->Work.EndHour, 19);
  EXPECT_EQ(u->Work.Days,
            (std::array<bool, 7>{true, false, true, true, true, false, true}));
  auto d = ParseReportRequest(ReportKind::kUtilisation, Params({}), kNow);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Work.Days, usage::WorkingHours{}.Days);
}

TEST(ReportRequestTest, RefusesWhatIsNotValid) {
  const std::pair<ReportKind, std::map<std::string, std::string>> bad[] = {
      {ReportKind::kTop, {{"by", "reason"}}},
      {ReportKind::kTop, {{"by", "USER"}}},
      {ReportKind::kTop, {{"limit", "10001"}}},
      {ReportKind::kTop, {{"limit", "0"}}},
      {ReportKind::kDenials, {{"by", "pool"}}},
      {ReportKind::kDenials, {{"from", "-1"}}},
      {ReportKind::kDenials, {{"format", "xml"}}},
      {ReportKind::kUtilisation, {{"hours", "8"}}},
      {ReportKind::kUtilisation, {{"hours", "9-9"}}},
      {ReportKind::kUtilisation, {{"hours", "0-25"}}},
      {ReportKind::kUtilisation, {{"days", ""}}},
      {ReportKind::kUtilisation, {{"days", "sun-mon"}}},
      {ReportKind::kUtilisation, {{"days", "Mon"}}},
      {ReportKind::kUtilisation, {{"from", "0"}}},  // over 400 days
  };
  for (const auto& [kind, params] : bad) {
    EXPECT_FALSE(ParseReportRequest(kind, Params(params), kNow))
        << params.begin()->first << "=" << params.begin()->second;
  }
}

TEST(ReportBodyTest, DecimalsNullsAndCsv) {
  EXPECT_EQ(TopJson({{"u1", 5400, 3, 1, 2, kNow}, {"u2", 1, 0, 0, 0, 0}}),
            "[{\"key\":\"u1\",\"seatHours\":1.5,\"takes\":3,\"denials\":1,"
            "\"peakSeats\":2,\"lastSeen\":1799020800},"
            "{\"key\":\"u2\",\"seatHours\":0,\"takes\":0,\"denials\":0,"
            "\"peakSeats\":0,\"lastSeen\":0}]");
  EXPECT_EQ(TopCsv({{"@u", 36000, 1, 0, 1, kNow}}),
            "key,seatHours,takes,denials,peakSeats,lastSeen\r\n"
            "\"'@u\",10,1,0,1,2027-01-04T00:00:00Z\r\n");
  usage::PoolUtilisation p;
  p.Pool = "free";
  p.Average = 2.0 / 3;
  p.Matrix[6][23] = 0.5;
  const std::string json = UtilisationJson({p});
  EXPECT_NE(json.find("\"seats\":null,\"average\":0.67,\"peak\":0,\"p95\":0,"
                      "\"shareAtFull\":null,\"denials\":0,\"matrix\":[[0,"),
            std::string::npos);
  EXPECT_NE(json.find(",0.5]]}]"), std::string::npos);
  const std::string csv = UtilisationCsv({p});
  EXPECT_NE(csv.find("\r\nfree,,0.67,0,0,,0,0,"), std::string::npos);
  EXPECT_EQ(csv.substr(csv.size() - 6), ",0.5\r\n");
}

}  // namespace
}  // namespace corvane::controllers::report_test
