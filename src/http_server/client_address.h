// The client address rule: which address a request is attributed to when it
// may have come through trusted reverse proxies. The canonical text of remote
// addresses, which the rule compares against, is written by common/ip_text.h.
#ifndef CORVANE_HTTP_SERVER_CLIENT_ADDRESS_H_
#define CORVANE_HTTP_SERVER_CLIENT_ADDRESS_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip_text.h"

namespace corvane::http_server {

// The server names remote addresses by these.
using ip_text::CanonicalIpv6Text;
using ip_text::Ipv4Text;

// A forwarded entry counts when it has a colon and is IPv6 without a dot (no
// embedded IPv4), or has a dot and no colon and is dotted IPv4; by the rules
// of common/ip_text.h.
bool IsValidForwardedEntry(std::string_view entry);

// A forwarded entry (blanks already removed) as the rule compares it. Proxies
// write their hops in several forms: "[2001:db8::1]:443" and "10.0.0.5:4711"
// lose the port and brackets; an IPv6 address is written as a remote address
// is, so "2001:DB8:0::1" becomes "2001:db8::1" and the IPv4-mapped
// "::ffff:10.0.0.5" becomes "10.0.0.5", the texts the block list and the
// trusted proxies are compared with. IPv4 text, and IPv6 text with a dotted
// tail that is not IPv4-mapped, stay as written. The result views `entry` or,
// for an IPv6 address, `storage`.
std::string_view CanonicalForwardedEntry(std::string_view entry,
                                         std::string& storage);

// Exact, case-sensitive match of the canonical text against the list.
bool IsTrustedProxy(std::string_view address,
                    const std::vector<std::string>& trusted_proxies);

// The client address. Only for a remote address that is a trusted proxy are
// the forwarded header lines read, as one list (the last line holds the
// rightmost entries): from the right, entries that are trusted proxies (by
// their canonical text) are skipped, and the first other entry is the client
// address if it is valid, else the remote address. Nothing left of that
// entry is read: a client writes the left part of the header itself, so an
// entry the rule cannot read must not let the walk reach the client's own
// text. Without such an entry, the remote address. The result views
// `remote`, `header_lines` or `storage`.
std::string_view ResolveClientAddress(
    std::string_view remote, bool remote_is_trusted,
    std::span<const std::string_view> header_lines,
    const std::vector<std::string>& trusted_proxies, std::string& storage);

}  // namespace corvane::http_server

#endif  // CORVANE_HTTP_SERVER_CLIENT_ADDRESS_H_
