// Block-list check.
#include "services/validator/validator.h"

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

}  // namespace corvane::validator
