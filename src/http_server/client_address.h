// The client address rule: which address a request is attributed to when it
// may have come through trusted reverse proxies, and the canonical text of
// remote addresses that the rule compares against.
#ifndef CORVANE_HTTP_SERVER_CLIENT_ADDRESS_H_
#define CORVANE_HTTP_SERVER_CLIENT_ADDRESS_H_

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::http_server {

// A forwarded entry counts when it has a colon and is IPv6 without a dot (no
// embedded IPv4), or has a dot and no colon and is dotted IPv4; by the rules
// of common/ip_text.h.
bool IsValidForwardedEntry(std::string_view entry);

// Exact, case-sensitive match of the canonical text against the list.
bool IsTrustedProxy(std::string_view address,
                    const std::vector<std::string>& trusted_proxies);

// The client address. Only for a remote address that is a trusted proxy are
// the forwarded header lines read: from the rightmost entry to the leftmost,
// the first entry that is valid and not itself a trusted proxy wins. Taking
// the rightmost untrusted hop (not the leftmost entry) keeps a client from
// naming its own address by sending the header itself. Without such an
// entry, the remote address. The result views `remote` or `header_lines`.
std::string_view ResolveClientAddress(
    std::string_view remote, bool remote_is_trusted,
    std::span<const std::string_view> header_lines,
    const std::vector<std::string>& trusted_proxies);

// RFC 5952 text of an IPv6 address: lower case, no leading zeros, the first
// longest run of two or more zero groups written as "::".
std::string Ipv6Text(const std::array<uint8_t, 16>& bytes);
std::string Ipv4Text(const std::array<uint8_t, 4>& bytes);
// Canonical text of a remote address: IPv4-mapped IPv6 addresses are written
// as dotted IPv4, so dual-stack and IPv4-only listeners agree.
std::string CanonicalIpv6Text(const std::array<uint8_t, 16>& bytes);

}  // namespace corvane::http_server

#endif  // CORVANE_HTTP_SERVER_CLIENT_ADDRESS_H_
