// Matching of sign-in credentials against the configured admin entries.
#ifndef CORVANE_CONTROLLERS_ADMIN_ACCOUNTS_H_
#define CORVANE_CONTROLLERS_ADMIN_ACCOUNTS_H_

#include <string_view>
#include <vector>

#include "services/config/configuration.h"

namespace corvane::controllers {

// True when some entry, walked in order, matches: its Username equals
// `username` byte for byte, and its Password (when not empty) equals
// `password`, else its PasswordHash (when not empty) equals Sha256(password)
// in any letter case. An entry with neither never matches; a failing entry
// does not stop the walk. Secrets are compared in constant time.
bool AdminMatches(const std::vector<config::Admin>& admins,
                  std::string_view username, std::string_view password);

}  // namespace corvane::controllers

#endif  // CORVANE_CONTROLLERS_ADMIN_ACCOUNTS_H_
