// The block-list check of client addresses, and the start-up warnings about
// block-list entries that can never match one.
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

// One plain-logger warning line for each entry of `blocked` that is not the
// canonical text of an address (dotted IPv4, RFC 5952 IPv6, IPv4-mapped
// addresses as dotted IPv4), which is how client addresses are written, so
// that an administrator sees why such an entry blocks nobody. The line names
// the canonical form when the entry writes an address at all.
std::vector<std::string> BlockListWarnings(
    const std::vector<std::string>& blocked);

}  // namespace corvane::validator

#endif  // CORVANE_SERVICES_VALIDATOR_VALIDATOR_H_
