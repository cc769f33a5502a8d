// Checks that every trusted proxy is a plain IP address (by the shared
// address text rules, so every platform gives the same answer).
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

}  // namespace corvane::config
