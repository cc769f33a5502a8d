// Client address rule and canonical address text.
#include "http_server/client_address.h"

#include <algorithm>
#include <cstdio>

#include "common/ip_text.h"

namespace corvane::http_server {
namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

bool IsValidForwardedEntry(std::string_view entry) {
  bool colon = entry.find(':') != std::string_view::npos;
  bool dot = entry.find('.') != std::string_view::npos;
  if (colon) return !dot && ip_text::IsIpv6(entry);
  if (dot) return ip_text::IsIpv4(entry);
  return false;
}

bool IsTrustedProxy(std::string_view address,
                    const std::vector<std::string>& trusted_proxies) {
  return std::find(trusted_proxies.begin(), trusted_proxies.end(), address) !=
         trusted_proxies.end();
}

std::string_view ResolveClientAddress(
    std::string_view remote, bool remote_is_trusted,
    std::span<const std::string_view> header_lines,
    const std::vector<std::string>& trusted_proxies) {
  if (trusted_proxies.empty() || !remote_is_trusted) return remote;
  for (auto line = header_lines.rbegin(); line != header_lines.rend(); ++line) {
    std::string_view rest = *line;
    while (!rest.empty()) {
      size_t comma = rest.rfind(',');
      size_t start = comma == std::string_view::npos ? 0 : comma + 1;
      std::string_view entry = TrimBlanks(rest.substr(start));
      rest = rest.substr(0, comma == std::string_view::npos ? 0 : comma);
      if (IsValidForwardedEntry(entry) &&
          !IsTrustedProxy(entry, trusted_proxies)) {
        return entry;
      }
    }
  }
  return remote;
}

std::string Ipv4Text(const std::array<uint8_t, 4>& b) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return std::string(buf, static_cast<size_t>(n));
}

std::string Ipv6Text(const std::array<uint8_t, 16>& bytes) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i)
    g[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The first longest run of at least two zero groups.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    int n = std::snprintf(buf, sizeof buf, "%x", g[i]);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string CanonicalIpv6Text(const std::array<uint8_t, 16>& bytes) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0,    0,
                                                0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMappedPrefix, kMappedPrefix + 12, bytes.begin())) {
    return Ipv4Text({bytes[12], bytes[13], bytes[14], bytes[15]});
  }
  return Ipv6Text(bytes);
}

}  // namespace corvane::http_server
