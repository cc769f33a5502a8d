// Block-list check and its start-up warnings.
#include "services/validator/validator.h"

#include <optional>

#include "common/ip_text.h"
#include "services/config/configuration.h"

namespace corvane::validator {

bool ValidateIpAddress(std::string_view ip,
                       const std::vector<std::string>& blocked) {
  for (const std::string& entry : blocked) {
    if (entry == ip) return false;
  }
  return true;
}

bool ValidateIpAddress(std::string_view ip) {
  return ValidateIpAddress(ip, config::Config().Server.BlockedIps);
}

std::vector<std::string> BlockListWarnings(
    const std::vector<std::string>& blocked) {
  std::vector<std::string> lines;
  for (const std::string& entry : blocked) {
    // Leading zeros read as decimal: "010.0.0.5" is meant as 10.0.0.5, and
    // the line should say so rather than call it no address.
    std::optional<std::string> canonical =
        ip_text::CanonicalText(entry, ip_text::LeadingZeros::kDecimal);
    if (!canonical) {
      lines.push_back("WRN Entry '" + entry +
                      "' of 'server.blockedIps' is not an IP address and "
                      "never matches.");
    } else if (*canonical != entry) {
      lines.push_back("WRN Entry '" + entry +
                      "' of 'server.blockedIps' does not match the client "
                      "address '" +
                      *canonical +
                      "': entries are compared exactly as written.");
    }
  }
  return lines;
}

}  // namespace corvane::validator
