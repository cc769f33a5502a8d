// Group membership compiled from decoded configuration texts: each kind of
// entry, several groups at once, and the primitives under them (globs,
// prefixes, dates).
#include "services/policy/policy.h"

#include <gtest/gtest.h>

#include "common/ip_text.h"
#include "common/utc_time.h"
#include "models/seat_pool.h"
#include "services/config/config_yaml.h"

namespace corvane::policy {
namespace {

std::shared_ptr<const Policy> Load(const std::string& yaml) {
  config::Configuration c;
  auto decoded = config::DecodeConfigText(yaml, c);
  EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().text);
  return Policy::Compile(c);
}

// The names of the groups of `take`, in group order.
std::string Names(const Policy& p, const TakeFacts& take) {
  GroupSet groups = p.Membership(take);
  std::string names;
  for (uint32_t g = 0; g < p.GroupCount(); ++g) {
    if (groups.Has(g)) names += (names.empty() ? "" : ",") + p.GroupName(g);
  }
  return names;
}

TEST(PolicyTest, AnyEntryOfAGroupMakesAMember) {
  auto p = Load(R"(
policy:
  groups:
    - name: design
      hosts: ["ws-design-*", "cad??", "Exact-Host"]
      addresses: ["10.1.0.0/16", "2001:db8:1::/48", "10.9.9.9"]
      users: ["5E88"]
      metadata: [{key: Department, value: design}]
    - name: contractors
      addresses: ["10.1.2.0/24", "0.0.0.0/0"]
      hosts: ["*-ext", "*mid*"]
    - name: nobody
)");
  std::vector<models::Metadata> dept = {{"other", "x"},
                                        {"DEPARTMENT", "design"}};
  std::vector<models::Metadata> wrong_value = {{"department", "Design"}};
  struct Case {
    TakeFacts take;
    const char* groups;
  } cases[] = {
      {{"10.1.200.3", "", "", nullptr}, "design,contractors"},
      {{"10.1.2.3", "", "", nullptr}, "design,contractors"},
      {{"10.9.9.9", "", "", nullptr}, "design,contractors"},
      {{"2001:db8:1:ffff::1", "", "", nullptr}, "design"},
      {{"2001:db8:2::1", "", "", nullptr}, ""},
      {{"::1", "WS-DESIGN-07", "", nullptr}, "design"},
      {{"::1", "ws-design-", "", nullptr}, "design"},
      {{"::1", "cad12", "", nullptr}, "design"},
      {{"::1", "cad123", "", nullptr}, ""},
      {{"::1", "exact-host", "", nullptr}, "design"},
      {{"::1", "laptop-ext", "", nullptr}, "contractors"},
      {{"::1", "a-MID-b", "", nullptr}, "contractors"},
      {{"::1", "ext", "", nullptr}, ""},
      {{"::1", "", "5E88", nullptr}, "design"},
      {{"::1", "", "5e88", nullptr}, ""},
      {{"::1", "", "", &dept}, "design"},
      {{"::1", "", "", &wrong_value}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Names(*p, c.take), c.groups)
        << c.take.ip << " " << c.take.hostname << " " << c.take.user_hash;
  }
  EXPECT_EQ(p->EmptyGroups(), std::vector<std::string>{"nobody"});
}

TEST(PolicyTest, GlobsMatchWholeNames) {
  struct Case {
    const char* pattern;
    const char* host;
    bool matches;
  } cases[] = {
      {"*", "", true},          {"*", "abc", true},
      {"a*c", "abbbc", true},   {"a*c", "abcd", false},
      {"a?c", "abc", true},     {"a?c", "ac", false},
      {"*a*b", "xaxxab", true}, {"*a*b", "xaxxa", false},
      {"a**b", "ab", true},     {"abc", "abc", true},
      {"abc", "abcd", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GlobMatch(c.pattern, c.host), c.matches)
        << c.pattern << " " << c.host;
  }
}

TEST(PolicyTest, PrefixesAndDatesParse) {
  auto p = ip_text::ParsePrefix("10.1.2.3/16");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->v4);
  EXPECT_EQ(p->length, 16);
  EXPECT_EQ(p->bytes[2], 0);  // host bits cleared
  EXPECT_EQ(ip_text::ParsePrefix("2001:db8::1")->length, 128);
  for (const char* bad : {"10.1.0.0/33", "10.1.0.0/", "10.1.0.0/016",
                          "10.1.0/16", "::/129", "host/8", "10.0.0.0/1x"}) {
    EXPECT_FALSE(ip_text::ParsePrefix(bad)) << bad;
  }
  EXPECT_EQ(utc_time::ParseRfc3339("2026-01-01"), 1767225600);
  EXPECT_EQ(utc_time::ParseRfc3339("2026-12-31T23:59:59Z"), 1798761599);
  EXPECT_EQ(utc_time::ParseRfc3339("2026-01-01T02:00:00.25+02:00"), 1767225600);
  EXPECT_EQ(utc_time::ParseRfc3339("2025-12-31T22:00:00-02:00"), 1767225600);
  for (const char* bad : {"2026-02-30", "2026-1-01", "2026-01-01T24:00:00Z",
                          "2026-01-01T10:00:00", "2026-01-01T10:00Z",
                          "2026-01-01Z", "tomorrow"}) {
    EXPECT_FALSE(utc_time::ParseRfc3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvane::policy
