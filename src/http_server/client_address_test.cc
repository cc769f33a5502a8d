// Client address rule: forwarded-entry validation, the right-to-left walk
// behind trusted proxies, and canonical address text.
#include "http_server/client_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::http_server {
namespace {

TEST(ForwardedEntryTest, ValidatesByTheEntryRules) {
  struct Case {
    const char* entry;
    bool valid;
  };
  const Case cases[] = {
      {"172.16.0.9", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"256.1.1.1", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"010.0.0.1", false},
      {"1.2.3.4 ", false},
      {"1..2.3", false},
      {"", false},
      {"garbage", false},
      {"localhost", false},
      {"::1", true},
      {"::", true},
      {"fe80::1", true},
      {"FE80::1", true},
      {"2001:db8:0:0:0:0:0:1", true},
      {"1:2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6:7::", true},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1:2:3:4:5:6:7:8::", false},
      {"1::2::3", false},
      {":::", false},
      {"1:2", false},
      {"12345::1", false},
      {"::ffff:1.2.3.4", false},  // a colon and a dot
      {"fe80::1%eth0", false},
      {"1:", false},
      {":1", false},
      {"g::1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidForwardedEntry(c.entry), c.valid) << c.entry;
  }
}

TEST(ResolveClientAddressTest, WalksTheHeaderFromTheRight) {
  struct Case {
    std::vector<std::string> trusted;
    std::string remote;
    std::vector<std::string_view> lines;
    std::string expected;
  };
  const std::vector<std::string> proxy = {"10.0.0.1"};
  const Case cases[] = {
      // No trusted proxies: the header is never read.
      {{}, "192.168.1.5", {"10.9.8.7"}, "192.168.1.5"},
      // The documented example and the same request without the header.
      {proxy, "10.0.0.1", {"garbage, 172.16.0.9, 10.0.0.1"}, "172.16.0.9"},
      {proxy, "10.0.0.1", {}, "10.0.0.1"},
      // A remote address that is not a trusted proxy: the header is ignored.
      {proxy, "10.0.0.2", {"172.16.0.9"}, "10.0.0.2"},
      // A client-written leftmost entry cannot override the hop the proxy
      // saw (rightmost untrusted entry).
      {proxy, "10.0.0.1", {"1.1.1.1, 172.16.0.9"}, "172.16.0.9"},
      {proxy, "10.0.0.1", {"172.16.0.9, garbage"}, "172.16.0.9"},
      {proxy, "10.0.0.1", {"  172.16.0.9\t ,  "}, "172.16.0.9"},
      {proxy, "10.0.0.1", {"10.0.0.1, 10.0.0.1"}, "10.0.0.1"},
      {proxy, "10.0.0.1", {"garbage, , x"}, "10.0.0.1"},
      {proxy, "10.0.0.1", {""}, "10.0.0.1"},
      {proxy, "10.0.0.1", {"2001:db8::7"}, "2001:db8::7"},
      {proxy, "10.0.0.1", {"::ffff:1.2.3.4, 5.6.7.8"}, "5.6.7.8"},
      {proxy, "10.0.0.1", {"5.6.7.8, ::ffff:1.2.3.4"}, "5.6.7.8"},
      // Several header lines: the last line holds the rightmost entries.
      {proxy, "10.0.0.1", {"1.1.1.1", "2.2.2.2, garbage"}, "2.2.2.2"},
      // Chained trusted proxies are skipped.
      {{"10.0.0.1", "10.0.0.2"}, "10.0.0.1", {"3.3.3.3, 10.0.0.2"}, "3.3.3.3"},
      // Exact text match only: upper-case hex never matches.
      {{"FE80::1"}, "fe80::1", {"3.3.3.3"}, "fe80::1"},
  };
  for (const Case& c : cases) {
    bool trusted = IsTrustedProxy(c.remote, c.trusted);
    EXPECT_EQ(ResolveClientAddress(c.remote, trusted, c.lines, c.trusted),
              c.expected)
        << c.remote << " " << (c.lines.empty() ? "" : c.lines[0]);
  }
}

TEST(CanonicalTextTest, FollowsRfc5952) {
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

}  // namespace
}  // namespace corvane::http_server
