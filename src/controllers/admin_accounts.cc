// Admin credential matching for the sign-in handler.
#include "controllers/admin_accounts.h"

#include <string>

#include "common/ascii.h"
#include "services/encryption/hmac.h"
#include "services/encryption/sha256.h"

namespace corvane::controllers {
namespace {

// The first secret that is set decides alone. With both "plain" and a hash set, a password that
// fits only the hash is refused at the Password check.
bool EntryMatches(const config::Admin& admin, std::string_view username,
                  std::string_view password) {
  if (admin.Username != username) return false;
  if (!admin.Password.empty()) {
    return encryption::ConstantTimeEquals(password, admin.Password);
  }
  if (!admin.PasswordHash.empty()) {
    // Only the configured hash is folded to upper case, so the match relies on Sha256 returning
    // upper-case hex.
    return encryption::ConstantTimeEquals(encryption::Sha256(password),
                                          ascii::ToUpper(admin.PasswordHash));
  }
  // Without this, an entry with no secret could accept an empty password.
  return false;
}

}  // namespace

bool AdminMatches(const std::vector<config::Admin>& admins,
                  std::string_view username, std::string_view password) {
  for (const config::Admin& admin : admins) {
    if (EntryMatches(admin, username, password)) return true;
  }
  return false;
}

}  // namespace corvane::controllers
