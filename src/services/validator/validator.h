// The block-list check of client addresses.
#ifndef CORVANE_SERVICES_VALIDATOR_VALIDATOR_H_
#define CORVANE_SERVICES_VALIDATOR_VALIDATOR_H_

#include <string>
#include <string_view>
#include <vector>

namespace corvane::validator {

// False when `ip` equals an entry of `blocked` byte for byte (no parsing, no
// ranges: entries are compared as written).
bool ValidateIpAddress(std::string_view ip,
                       const std::vector<std::string>& blocked);

// The same against `server.blockedIps` of the configuration.
bool ValidateIpAddress(std::string_view ip);

}  // namespace corvane::validator

#endif  // CORVANE_SERVICES_VALIDATOR_VALIDATOR_H_
