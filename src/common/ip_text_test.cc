// IP address text rules: the edges where parsers disagree (leading zeros,
// part and group sizes, "::" once and standing for at least one group, the
// dotted IPv4 tail counting as two groups) and what is never an address
// here (zones, brackets, prefix lengths, blanks).
#include "common/ip_text.h"

#include <gtest/gtest.h>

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
  for (const Case& c : cases) EXPECT_EQ(IsIpv6(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace corvane::ip_text
