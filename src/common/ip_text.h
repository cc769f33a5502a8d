// The text rules for IP addresses, our own so that the answer is the same on
// every platform (the system parsers differ on leading zeros, short forms and
// zone suffixes), and the canonical text the server writes for an address.
// Trusted proxies in the configuration, forwarded entries in requests, remote
// addresses and block-list entries are all read or written here.
#ifndef CORVANE_COMMON_IP_TEXT_H_
#define CORVANE_COMMON_IP_TEXT_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::ip_text {

using Ipv4Bytes = std::array<uint8_t, 4>;
using Ipv6Bytes = std::array<uint8_t, 16>;

// How a decimal part with leading zeros ("010") is read. Addresses that are
// used refuse it, since some parsers read it as octal; kDecimal only serves
// to tell an administrator what a written entry most likely means.
enum class LeadingZeros { kRefused, kDecimal };

// Four decimal parts of 0 to 255 separated by dots.
std::optional<Ipv4Bytes> ParseIpv4(std::string_view text,
                                   LeadingZeros zeros = LeadingZeros::kRefused);

// Up to eight groups of one to four hex digits, at most one "::", and an
// optional dotted IPv4 tail (by ParseIpv4) standing for the last two groups.
// No zone, no brackets, no prefix length.
std::optional<Ipv6Bytes> ParseIpv6(std::string_view text,
                                   LeadingZeros zeros = LeadingZeros::kRefused);

bool IsIpv4(std::string_view text);
// A caller that must refuse the dotted tail checks for a dot itself.
bool IsIpv6(std::string_view text);

// True for ::ffff:a.b.c.d, the form an IPv4 peer takes on an IPv6 socket.
bool IsIpv4Mapped(const Ipv6Bytes& bytes);

std::string Ipv4Text(const Ipv4Bytes& bytes);
// RFC 5952 text of an IPv6 address: lower case, no leading zeros, the first
// longest run of two or more zero groups written as "::".
std::string Ipv6Text(const Ipv6Bytes& bytes);
// An address prefix: the first `length` bits of `bytes` (IPv4 in the first
// four bytes when `v4`), the bits after them cleared.
struct IpPrefix {
  bool v4 = false;
  int length = 0;
  Ipv6Bytes bytes{};
};
// "10.1.0.0/16", "2001:db8::/32", or a single address (all its bits). Bits
// past the length are cleared, not refused.
std::optional<IpPrefix> ParsePrefix(std::string_view text);
// `prefix` with every bit past `length` cleared.
void MaskPrefix(IpPrefix& prefix);

// Canonical text of an IPv6 address: IPv4-mapped addresses are written as
// dotted IPv4, so dual-stack and IPv4-only listeners agree.
std::string CanonicalIpv6Text(const Ipv6Bytes& bytes);

// The canonical text of the address that `text` writes (IPv4 or IPv6, by
// the rules above), or nothing when it writes none.
std::optional<std::string> CanonicalText(
    std::string_view text, LeadingZeros zeros = LeadingZeros::kRefused);

}  // namespace corvane::ip_text

#endif  // CORVANE_COMMON_IP_TEXT_H_
