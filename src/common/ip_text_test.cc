// IP address text rules: the edges where parsers disagree (leading zeros,
// part and group sizes, "::" once and standing for at least one group, the
// dotted IPv4 tail counting as two groups), what is never an address here
// (zones, brackets, prefix lengths, blanks), and canonical text.
#include "common/ip_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvane::ip_text {
namespace {

TEST(IpTextTest, Ipv4) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"0.0.0.0", true},    {"255.255.255.255", true},
      {"10.0.0.1", true},   {"256.0.0.1", false},
      {"1.2.3.999", false}, {"01.2.3.4", false},
      {"1.2.3.00", false},  {"1.2.3.0001", false},
      {"1.2.3", false},     {"1.2.3.4.5", false},
      {"1..2.3", false},    {".1.2.3", false},
      {"1.2.3.4.", false},  {"1.2.3.4 ", false},
      {" 1.2.3.4", false},  {"1.2.3.4/8", false},
      {"0x1.2.3.4", false}, {"1.2.3.a", false},
      {"", false},          {"::1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsIpv4(c.text), c.valid) << c.text;
}

TEST(IpTextTest, Ipv6) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"::", true},
      {"::1", true},
      {"1::", true},
      {"fe80::1", true},
      {"2001:DB8::8:800:200C:417A", true},
      {"0000:00:0::", true},  // leading zeros are fine in hex groups
      {"1:2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6:7", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1:2:3:4:5:6:7::", true},  // "::" for one group
      {"::2:3:4:5:6:7:8", true},
      {"1:2:3:4::5:6:7", true},
      {"1:2:3:4:5:6:7:8::", false},  // "::" must stand for a group
      {"::1:2:3:4:5:6:7:8", false},
      {"1:2:3::4:5:6:7:8", false},
      {"1::2::3", false},
      {"::1::", false},
      {":::", false},
      {":1", false},
      {"1:", false},
      {"12345::", false},
      {"g::1", false},
      {"::ffff:192.168.0.1", true},  // dotted tail: two groups
      {"::1.2.3.4", true},
      {"1:2:3:4:5:6:1.2.3.4", true},
      {"1:2:3:4:5::1.2.3.4", true},
      {"1:2:3:4:5:6:7:1.2.3.4", false},
      {"1:2:3:4:5:6::1.2.3.4", false},
      {"1:2:3:4:5:1.2.3.4", false},
      {"::ffff:01.2.3.4", false},
      {"::1.2.3.4:1", false},  // the tail only at the end
      {"::1.2.3", false},
      {"1.2.3.4", false},
      {"fe80::1%eth0", false},
      {"[::1]", false},
      {"::1/128", false},
      {" ::1", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsIpv6(c.text), c.valid) << c.text;
    // The canonical text names the same address.
    if (auto bytes = ParseIpv6(c.text)) {
      EXPECT_EQ(ParseIpv6(Ipv6Text(*bytes)), bytes) << c.text;
    }
  }
}

TEST(IpTextTest, ParsesGroupsIntoPlace) {
  struct Case {
    const char* text;
    Ipv6Bytes bytes;
  } cases[] = {
      {"::", {}},
      {"::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"1::", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"2001:DB8::8:800:200C:417A",
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 8, 8, 0, 0x20, 0x0c, 0x41,
        0x7a}},
      {"1:2:3:4::5:6:7", {0, 1, 0, 2, 0, 3, 0, 4, 0, 0, 0, 5, 0, 6, 0, 7}},
      {"::ffff:192.168.0.1",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 0, 1}},
      {"1:2:3:4:5:6:1.2.3.4", {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseIpv6(c.text), c.bytes) << c.text;
  EXPECT_EQ(ParseIpv4("10.0.0.255"), (Ipv4Bytes{10, 0, 0, 255}));
}

TEST(IpTextTest, CanonicalTextFollowsRfc5952) {
  using Bytes = std::array<uint8_t, 16>;
  struct Case {
    Bytes bytes;
    const char* text;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{}, "::"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       "2001:db8::1"},
      // One zero group is not compressed; the first of equal runs is.
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1},
       "2001:db8:0:1:1:1:1:1"},
      {{0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1},
       "2001::1:0:0:1:1"},
      // The longest run wins over an earlier shorter one.
      {{0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:0:0:1::1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
       "2001:db8:0:0:1::"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0, 0, 0, 0, 0, 0x10},
       "fe80::abcd:0:0:10"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 5},
       "192.168.1.5"},
      // Only the mapped form becomes dotted IPv4.
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 168, 1, 5}, "::c0a8:105"},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalIpv6Text(c.bytes), c.text);
  EXPECT_EQ(Ipv4Text({10, 0, 0, 1}), "10.0.0.1");
}

// The text an address is written in, and what a written text most likely
// means when its decimal parts carry leading zeros.
TEST(IpTextTest, CanonicalTextOfWrittenAddresses) {
  constexpr auto kRefused = LeadingZeros::kRefused;
  constexpr auto kDecimal = LeadingZeros::kDecimal;
  struct Case {
    const char* text;
    LeadingZeros zeros;
    std::optional<std::string> canonical;
  } cases[] = {
      {"10.0.0.5", kRefused, "10.0.0.5"},
      {"2001:db8::1", kRefused, "2001:db8::1"},
      {"2001:DB8::1", kRefused, "2001:db8::1"},
      {"2001:db8:0:0:0:0:0:1", kRefused, "2001:db8::1"},
      {"2001:0db8::0001", kRefused, "2001:db8::1"},
      {"::ffff:6.6.6.6", kRefused, "6.6.6.6"},
      {"0:0:0:0:0:ffff:606:606", kRefused, "6.6.6.6"},
      {"::FFFF:0606:0606", kRefused, "6.6.6.6"},
      {"::6.6.6.6", kRefused, "::606:606"},
      {"010.000.000.005", kRefused, std::nullopt},
      {"010.000.000.005", kDecimal, "10.0.0.5"},
      {"0000010.0.0.5", kDecimal, "10.0.0.5"},
      {"::ffff:006.006.006.006", kDecimal, "6.6.6.6"},
      {"256.0.0.1", kDecimal, std::nullopt},
      {"0256.0.0.1", kDecimal, std::nullopt},
      {"fe80::1%eth0", kDecimal, std::nullopt},
      {"[::1]", kDecimal, std::nullopt},
      {"10.0.0.5:80", kDecimal, std::nullopt},
      {"pc-17", kDecimal, std::nullopt},
      {"", kDecimal, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CanonicalText(c.text, c.zeros), c.canonical) << c.text;
  }
}

}  // namespace
}  // namespace corvane::ip_text
