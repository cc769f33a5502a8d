// The usage queries' parameters (defaults, every refusal) and the CSV
// bodies: quoting, and host names that a spreadsheet would run.
#include "controllers/usage_controller.h"

#include <gtest/gtest.h>

#include <map>

namespace corvane::controllers {
namespace {

constexpr int64_t kNow = 1'797'487'200;  // 2026-12-17T06:00:00Z

// Plays the part of a request's query: a key missing from the map reads as an absent parameter, a
// key with "" as one present but empty, and the parsers treat the two differently. The map is
// captured by value, so the returned function does not depend on the argument's lifetime.
QueryValue Params(std::map<std::string, std::string> values) {
  return [values](std::string_view key) -> std::optional<std::string> {
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(UsageRequestTest, DefaultsAreTheLastDayByHour) {
  auto r = ParseUsageRequest(Params({}), kNow);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Step, usage::kHour);
  EXPECT_EQ(r->From, kNow - usage::kDay);
  EXPECT_EQ(r->To, kNow);
  EXPECT_FALSE(r->Pool);
  EXPECT_FALSE(r->Csv);
  auto given = ParseUsageRequest(Params({{"step", "day"},
                                         {"to", "1000000"},
                                         {"pool", "cad"},
                                         {"format", "csv"}}),
                                 kNow);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->Step, usage::kDay);
  EXPECT_EQ(given->From, 1000000 - usage::kDay);
  EXPECT_EQ(given->Pool, "cad");
  EXPECT_TRUE(given->Csv);
}

TEST(UsageRequestTest, RefusesWhatIsNotValid) {
  // The long row of nines overflows int64_t, and 200 to 100 are two valid times in the wrong
  // order. The last entry asks for 6000000 / 60 + 1 = 100001 buckets, one over the limit.
  const std::map<std::string, std::string> refused[] = {
      {{"step", "week"}},
      {{"step", ""}},
      {{"format", "xml"}},
      {{"from", "abc"}},
      {{"from", "12x"}},
      {{"from", "-5"}},
      {{"from", "+5"}},
      {{"to", ""}},
      {{"to", "99999999999999999999"}},
      {{"from", "200"}, {"to", "100"}},
      // 100,001 minutes
      {{"step", "minute"}, {"from", "0"}, {"to", "6000000"}},
  };
  for (const auto& params : refused) {
    // Names only the first parameter in key order, so the reversed range shows up as from=200.
    SCOPED_TRACE(params.begin()->first + "=" + params.begin()->second);
    EXPECT_FALSE(ParseUsageRequest(Params(params), kNow));
  }
  // Exactly 100,000 minutes pass.
  EXPECT_TRUE(ParseUsageRequest(
      Params({{"step", "minute"}, {"from", "0"}, {"to", "5999940"}}), kNow));
}

TEST(EventsRequestTest, LimitAndTypeAreChecked) {
  auto r = ParseEventsRequest(Params({}), kNow);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Limit, 1000);
  EXPECT_FALSE(r->Type);
  auto given = ParseEventsRequest(
      Params({{"type", "revoke"}, {"limit", "100000"}}), kNow);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->Type, "revoke");
  EXPECT_EQ(given->Limit, 100000);
  for (const char* limit : {"0", "100001", "x", ""}) {
    EXPECT_FALSE(ParseEventsRequest(Params({{"limit", limit}}), kNow)) << limit;
  }
  auto paged = ParseEventsRequest(
      Params({{"offset", "2000"}, {"host", "Build-"}}), kNow);
  ASSERT_TRUE(paged);
  EXPECT_EQ(paged->Offset, 2000);
  EXPECT_EQ(paged->Host, "Build-");
  EXPECT_FALSE(ParseEventsRequest(Params({{"host", ""}}), kNow)->Host);
  for (const char* offset : {"-1", "x", ""}) {
    EXPECT_FALSE(ParseEventsRequest(Params({{"offset", offset}}), kNow))
        << offset;
  }
  for (const char* type : {"renew", "", "TAKE"}) {
    EXPECT_FALSE(ParseEventsRequest(Params({{"type", type}}), kNow)) << type;
  }
}

TEST(UsageCsvTest, FieldsAreQuotedAndFormulasDisarmed) {
  EXPECT_EQ(UsageCsv({{kNow, "cad,pro", {3, 2, 1, 0, 1, 4}}}),
            "time,pool,peak,takes,renews,drops,lapses,denials\r\n"
            "2026-12-17T06:00:00Z,\"cad,pro\",3,2,1,0,1,4\r\n");
  EXPECT_EQ(
      EventsCsv({{kNow, "drop", "id1", "default", "10.0.0.1", "a\"b\nc", true,
                  "u1", 1, 90},
                 {kNow, "deny", "", "default", "10.0.0.2", "=HYPERLINK(1)",
                  false, "-u2"}}),
      "time,type,id,pool,ip,hostname,offline,userHash,seats,heldSeconds\r\n"
      "2026-12-17T06:00:00Z,drop,id1,default,10.0.0.1,\"a\"\"b\nc\","
      "true,u1,1,90\r\n"
      "2026-12-17T06:00:00Z,deny,,default,10.0.0.2,\"'=HYPERLINK(1)\","
      "false,\"'-u2\",1,0\r\n");
}

}  // namespace
}  // namespace corvane::controllers
