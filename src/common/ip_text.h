// The text rules for IP addresses, our own so that the answer is the same on
// every platform (the system parsers differ on leading zeros, short forms and
// zone suffixes). Trusted proxies in the configuration and forwarded entries
// in requests are both checked here.
#ifndef CORVANE_COMMON_IP_TEXT_H_
#define CORVANE_COMMON_IP_TEXT_H_

#include <string_view>

namespace corvane::ip_text {

// Four decimal parts of 0 to 255 separated by dots; no leading zeros, which
// some parsers read as octal.
bool IsIpv4(std::string_view text);

// Up to eight groups of one to four hex digits, at most one "::", and an
// optional dotted IPv4 tail (by IsIpv4) standing for the last two groups. No
// zone, no brackets, no prefix length. A caller that must refuse the dotted
// tail checks for a dot itself.
bool IsIpv6(std::string_view text);

}  // namespace corvane::ip_text

#endif  // CORVANE_COMMON_IP_TEXT_H_
