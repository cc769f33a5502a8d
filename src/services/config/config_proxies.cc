// Checks that every trusted proxy is a plain IP address (by the shared
// address text rules, so every platform gives the same answer), and the
// start-up warnings about trusted proxies that no connection can match.
#include <optional>
#include <string>
#include <vector>

#include "common/ip_text.h"
#include "services/config/config.h"

namespace corvane::config {

bool ValidateTrustedProxies(const std::vector<std::string>& proxies) {
  for (const std::string& proxy : proxies) {
    if (!ip_text::IsIpv4(proxy) && !ip_text::IsIpv6(proxy)) return false;
  }
  return true;
}

std::vector<std::string> TrustedProxyWarnings(
    const std::vector<std::string>& proxies) {
  std::vector<std::string> lines;
  for (const std::string& proxy : proxies) {
    // Validated already, so every entry writes an address.
    std::optional<std::string> canonical = ip_text::CanonicalText(proxy);
    if (canonical && *canonical != proxy) {
      lines.push_back("WRN Entry '" + proxy +
                      "' of 'proxy.trustedProxies' does not match the proxy "
                      "address '" +
                      *canonical +
                      "': entries are compared exactly as written.");
    }
  }
  return lines;
}

}  // namespace corvane::config
