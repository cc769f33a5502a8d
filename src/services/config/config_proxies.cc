// Checks that every trusted proxy is a plain IP address. Our own strict
// parser, so the answer is the same on every platform (the system parsers
// differ on leading zeros, short forms and zone suffixes).
#include <string>
#include <string_view>
#include <vector>

#include "services/config/config.h"

namespace corvane::config {
namespace {

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) {
  return IsDecimalDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Four decimal parts of 0 to 255 separated by dots; no leading zeros, which
// some parsers read as octal.
bool IsIpv4(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    size_t n = 0;
    int value = 0;
    while (n < s.size() && n < 4 && IsDecimalDigit(s[n])) {
      value = value * 10 + (s[n] - '0');
      ++n;
    }
    if (n == 0 || n > 3 || value > 255 || (n > 1 && s.front() == '0')) {
      return false;
    }
    s.remove_prefix(n);
  }
  return s.empty();
}

// Up to eight groups of one to four hex digits, at most one "::", and an
// optional dotted IPv4 tail standing for the last two groups.
bool IsIpv6(std::string_view s) {
  int groups = 0;
  bool ellipsis = false;
  if (s.substr(0, 2) == "::") {
    ellipsis = true;
    s.remove_prefix(2);
  }
  while (!s.empty() && groups <= 8) {
    size_t n = 0;
    while (n < s.size() && n < 5 && IsHexDigit(s[n])) ++n;
    if (n < s.size() && s[n] == '.') {
      if (!IsIpv4(s)) return false;
      groups += 2;
      break;
    }
    if (n == 0 || n > 4) return false;
    ++groups;
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s.front() != ':') return false;
    s.remove_prefix(1);
    if (!s.empty() && s.front() == ':') {
      if (ellipsis) return false;
      ellipsis = true;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return false;  // a single trailing colon
    }
  }
  return ellipsis ? groups < 8 : groups == 8;
}

}  // namespace

bool ValidateTrustedProxies(const std::vector<std::string>& proxies) {
  for (const std::string& proxy : proxies) {
    if (!IsIpv4(proxy) && !IsIpv6(proxy)) return false;
  }
  return true;
}

}  // namespace corvane::config
