// Client address rule: forwarded-entry validation and canonical form, and
// the right-to-left walk behind trusted proxies.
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

TEST(ForwardedEntryTest, CanonicalFormDropsPortBracketsAndMapping) {
  struct Case {
    const char* entry;
    const char* canonical;
  };
  const Case cases[] = {
      {"10.0.0.5", "10.0.0.5"},
      {"10.0.0.5:4711", "10.0.0.5"},
      {"10.0.0.5:65535", "10.0.0.5"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"::ffff:10.7.7.7", "10.7.7.7"},
      {"::FFFF:a07:707", "10.7.7.7"},
      {"0:0:0:0:0:ffff:a07:707", "10.7.7.7"},
      {"[::ffff:10.0.0.5]:443", "10.0.0.5"},
      {"[::FFFF:10.0.0.5]", "10.0.0.5"},
      // IPv6 in the text of a remote address: lower case, no leading
      // zeros, the first longest run of zero groups as "::" (none for one).
      {"2001:DB8::1", "2001:db8::1"},
      {"[2001:DB8:0:0:0:0:0:1]", "2001:db8::1"},
      {"[2001:0db8:0000::0006]:8443", "2001:db8::6"},
      {"2001:db8::0:1", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:0:0:1:0:0:1:1", "2001::1:0:0:1:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"0::0", "::"},
      {"FE80::0001", "fe80::1"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"::ffff:0:0", "0.0.0.0"},
      {"::fffe:a07:707", "::fffe:a07:707"},
      // IPv4 text stays as written; so does a dotted tail that is not
      // IPv4-mapped, for validation to refuse.
      {"010.0.0.5", "010.0.0.5"},
      {"::10.7.7.7", "::10.7.7.7"},  // IPv4-compatible, not mapped
      {"1:2:3:4:5:6:10.7.7.7", "1:2:3:4:5:6:10.7.7.7"},
      {"::ffff:010.7.7.7", "::ffff:010.7.7.7"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"2001:db8::00001", "2001:db8::00001"},
      // Not a port or not bracketed IPv6: left for validation to refuse.
      {"10.0.0.5:", "10.0.0.5:"},
      {"10.0.0.5:65536", "10.0.0.5:65536"},
      {"10.0.0.5:+80", "10.0.0.5:+80"},
      {"[10.0.0.5]", "[10.0.0.5]"},
      {"[::1]:", "[::1]:"},
      {"[::1]x", "[::1]x"},
      {"[::1", "[::1"},
      {"::ffff:10.0.0.5:80", "::ffff:10.0.0.5:80"},
      {"unknown", "unknown"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string storage;
    EXPECT_EQ(CanonicalForwardedEntry(c.entry, storage), c.canonical)
        << c.entry;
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
      // saw (rightmost untrusted entry), nor can an entry the rule cannot
      // read let the walk on to it: that gives the remote address.
      {proxy, "10.0.0.1", {"1.1.1.1, 172.16.0.9"}, "172.16.0.9"},
      {proxy, "10.0.0.1", {"172.16.0.9, garbage"}, "10.0.0.1"},
      {proxy, "10.0.0.1", {"172.16.0.9, unknown"}, "10.0.0.1"},
      {proxy, "10.0.0.1", {"  172.16.0.9\t ,  "}, "10.0.0.1"},
      {proxy, "10.0.0.1", {"  172.16.0.9\t  "}, "172.16.0.9"},
      {proxy, "10.0.0.1", {"10.0.0.1, 10.0.0.1"}, "10.0.0.1"},
      {proxy, "10.0.0.1", {"garbage, , x"}, "10.0.0.1"},
      {proxy, "10.0.0.1", {""}, "10.0.0.1"},
      {proxy, "10.0.0.1", {"2001:db8::7"}, "2001:db8::7"},
      {proxy, "10.0.0.1", {"::ffff:1.2.3.4, 5.6.7.8"}, "5.6.7.8"},
      {proxy, "10.0.0.1", {"::10.7.7.7, 5.6.7.8"}, "5.6.7.8"},
      {proxy, "10.0.0.1", {"5.6.7.8, ::10.7.7.7"}, "10.0.0.1"},
      // Proxies' own forms of the hop they saw: the entry in canonical form.
      {proxy, "10.0.0.1", {"5.6.7.8, ::ffff:1.2.3.4"}, "1.2.3.4"},
      {proxy, "10.0.0.1", {"10.1.1.1, ::ffff:10.7.7.7"}, "10.7.7.7"},
      {proxy, "10.0.0.1", {"9.9.9.9, ::ffff:606:606"}, "6.6.6.6"},
      {proxy, "10.0.0.1", {"9.9.9.9, 6.6.6.6:4711"}, "6.6.6.6"},
      {proxy, "10.0.0.1", {"9.9.9.9, [2001:db8::1]:443"}, "2001:db8::1"},
      {proxy, "10.0.0.1", {"9.9.9.9, [2001:DB8::1]"}, "2001:db8::1"},
      {proxy, "10.0.0.1", {"9.9.9.9, 2001:DB8:0::6"}, "2001:db8::6"},
      {proxy, "10.0.0.1", {"9.9.9.9, [10.0.0.5]"}, "10.0.0.1"},
      // Several header lines are one list; the last line holds the
      // rightmost entries.
      {proxy, "10.0.0.1", {"1.1.1.1", "2.2.2.2"}, "2.2.2.2"},
      {proxy, "10.0.0.1", {"1.1.1.1", "10.0.0.1"}, "1.1.1.1"},
      {proxy, "10.0.0.1", {"1.1.1.1", "2.2.2.2, garbage"}, "10.0.0.1"},
      {proxy, "10.0.0.1", {"1.1.1.1", ""}, "10.0.0.1"},
      // Chained trusted proxies are skipped, also in the forms they write.
      {{"10.0.0.1", "10.0.0.2"}, "10.0.0.1", {"3.3.3.3, 10.0.0.2"}, "3.3.3.3"},
      {{"10.0.0.1", "10.0.0.2"},
       "10.0.0.1",
       {"3.3.3.3, ::ffff:10.0.0.2, 10.0.0.2:80"},
       "3.3.3.3"},
      {{"10.0.0.1", "2001:db8::2"},
       "10.0.0.1",
       {"3.3.3.3, [2001:db8::2]:8443"},
       "3.3.3.3"},
      {{"10.0.0.1", "2001:db8::2"},
       "10.0.0.1",
       {"3.3.3.3, 2001:DB8:0:0::2, [2001:db8::0002]:80"},
       "3.3.3.3"},
      // Exact text match only: upper-case hex never matches, nor does a
      // listed proxy that is not in canonical form, whatever form the entry
      // takes.
      {{"FE80::1"}, "fe80::1", {"3.3.3.3"}, "fe80::1"},
      {{"10.0.0.1", "2001:DB8::2"},
       "10.0.0.1",
       {"3.3.3.3, 2001:db8::2"},
       "2001:db8::2"},
      {{"10.0.0.1", "2001:DB8::2"},
       "10.0.0.1",
       {"3.3.3.3, 2001:DB8::2"},
       "2001:db8::2"},
      {{"10.0.0.1", "::ffff:10.0.0.2"},
       "10.0.0.1",
       {"3.3.3.3, ::ffff:10.0.0.2"},
       "10.0.0.2"},
  };
  for (const Case& c : cases) {
    bool trusted = IsTrustedProxy(c.remote, c.trusted);
    std::string storage;
    EXPECT_EQ(
        ResolveClientAddress(c.remote, trusted, c.lines, c.trusted, storage),
        c.expected)
        << c.remote << " " << (c.lines.empty() ? "" : c.lines.back());
  }
}

}  // namespace
}  // namespace corvane::http_server
