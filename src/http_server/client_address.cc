// Client address rule.
#include "http_server/client_address.h"

#include <algorithm>
#include <cstdint>

#include "common/ascii.h"

namespace corvane::http_server {
namespace {

using ascii::TrimBlanks;

// One to five decimal digits, at most 65535.
bool IsPort(std::string_view text) {
  // The cap of five digits also keeps `value` at 99999 or less, so it cannot overflow. An empty
  // port is refused, which leaves an entry that ends in its colon whole.
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value <= 65535;
}

// "[v6]" or "[v6]:port" → "v6"; "v4:port" (one colon, so never IPv6) →
// "v4". Any other text is returned as it is.
std::string_view StripPortAndBrackets(std::string_view entry) {
  if (!entry.empty() && entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return entry;
    std::string_view inside = entry.substr(1, close - 1);
    std::string_view after = entry.substr(close + 1);
    bool port_ok =
        after.empty() || (after[0] == ':' && IsPort(after.substr(1)));
    // With a bad port, or with brackets around anything but IPv6, the entry goes back whole, and
    // its bracket then makes IsValidForwardedEntry refuse it.
    return port_ok && ip_text::IsIpv6(inside) ? inside : entry;
  }
  size_t colon = entry.find(':');
  if (colon == std::string_view::npos ||
      entry.find(':', colon + 1) != std::string_view::npos ||
      !IsPort(entry.substr(colon + 1))) {
    return entry;
  }
  return entry.substr(0, colon);
}

}  // namespace

bool IsValidForwardedEntry(std::string_view entry) {
  bool colon = entry.find(':') != std::string_view::npos;
  bool dot = entry.find('.') != std::string_view::npos;
  if (colon) return !dot && ip_text::IsIpv6(entry);
  if (dot) return ip_text::IsIpv4(entry);
  return false;
}

std::string_view CanonicalForwardedEntry(std::string_view entry,
                                         std::string& storage) {
  entry = StripPortAndBrackets(entry);
  auto bytes = ip_text::ParseIpv6(entry);
  if (!bytes) return entry;
  // A dotted tail stays as written (and is refused) unless the address is
  // IPv4-mapped, which is the dotted IPv4 text of the same peer.
  const bool dotted = entry.find('.') != std::string_view::npos;
  if (dotted && !ip_text::IsIpv4Mapped(*bytes)) return entry;
  storage = ip_text::CanonicalIpv6Text(*bytes);
  return storage;
}

bool IsTrustedProxy(std::string_view address,
                    const std::vector<std::string>& trusted_proxies) {
  return std::find(trusted_proxies.begin(), trusted_proxies.end(), address) !=
         trusted_proxies.end();
}

std::string_view ResolveClientAddress(
    std::string_view remote, bool remote_is_trusted,
    std::span<const std::string_view> header_lines,
    const std::vector<std::string>& trusted_proxies, std::string& storage) {
  if (trusted_proxies.empty() || !remote_is_trusted) return remote;
  // Lines are walked last to first and each line right to left, which reads them as one joined
  // list from its right end. With p trusted and y a valid address, the line "x, y, p" skips p and
  // returns y; x is never looked at.
  for (auto line = header_lines.rbegin(); line != header_lines.rend(); ++line) {
    std::string_view rest = *line;
    for (;;) {
      size_t comma = rest.rfind(',');
      size_t start = comma == std::string_view::npos ? 0 : comma + 1;
      std::string_view entry =
          CanonicalForwardedEntry(TrimBlanks(rest.substr(start)), storage);
      if (!IsTrustedProxy(entry, trusted_proxies)) {
        return IsValidForwardedEntry(entry) ? entry : remote;
      }
      // Without a comma, the entry just skipped was the leftmost of its line, so the walk moves on
      // to the line before.
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  return remote;
}

}  // namespace corvane::http_server
