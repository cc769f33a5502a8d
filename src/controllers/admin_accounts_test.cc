/*
 * Checks AdminMatches against one fixed list of admin entries and a table of sign-in attempts with
 * the expected outcome. The entries cover a plain password, a hash in either letter case, no
 * secret at all, a malformed hash and a repeated user name. Hashes are computed with the same
 * Sha256 that the matcher calls, so the test fixes the matching rules and not the digest itself.
 */
#include "controllers/admin_accounts.h"

#include <gtest/gtest.h>

#include "common/ascii.h"
#include "services/encryption/sha256.h"

namespace corvane::controllers {
namespace {

TEST(AdminMatches, WalksEntriesInOrder) {
  const std::vector<config::Admin> admins = {
      {"both", "plain", encryption::Sha256("hashed")},
      {"upper", "", encryption::Sha256("s3cret")},
      {"lower", "", ascii::ToLower(encryption::Sha256("s3cret"))},
      {"neither", "", ""},
      {"short", "", "ABCDEF"},
      {"dup", "one", ""},
      {"dup", "", encryption::Sha256("two")},
      {"admin", "pw", ""},
  };
  struct Case {
    std::string_view username, password;
    bool match;
  };
  const Case cases[] = {
      {"both", "plain", true},
      {"both", "hashed", false},  // a plain password hides the hash
      {"upper", "s3cret", true},
      {"lower", "s3cret", true},
      {"upper", "S3CRET", false},
      {"upper", encryption::Sha256("s3cret"), false},
      {"neither", "", false},
      {"neither", "anything", false},
      {"short", "", false},
      {"dup", "one", true},
      {"dup", "two", true},  // the failing first "dup" does not end the walk
      {"dup", "three", false},
      {"admin", "pw", true},
      {"Admin", "pw", false},
      {"admin ", "pw", false},
      {"", "", false},
  };
  // The failure text names the credentials, since the loop reports the same source line for any
  // row.
  for (const Case& c : cases) {
    EXPECT_EQ(AdminMatches(admins, c.username, c.password), c.match)
        << c.username << " / " << c.password;
  }
  // With no admins configured, nobody can sign in.
  EXPECT_FALSE(AdminMatches({}, "admin", "pw"));
}

}  // namespace
}  // namespace corvane::controllers
