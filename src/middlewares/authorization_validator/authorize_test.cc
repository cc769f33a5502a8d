/*
 * Checks the admin authorisation decision with two tables of cases, without any HTTP request. The
 * first table pins how the token is cut out of a header value. The second signs real tokens with
 * SignToken and runs them through Authorize next to key values, so it covers the order of the two
 * checks as well as each check alone. Both use the fixed secret and time below, which keeps the
 * outcomes repeatable.
 */
#include "middlewares/authorization_validator/authorize.h"

#include <gtest/gtest.h>

#include <string>

#include "services/encryption/jwt.h"

namespace corvane::authorization_validator {
namespace {

constexpr std::string_view kSecret = "test-secret";
constexpr int64_t kNow = 1700000000;

TEST(BearerToken, TakesEverythingAfterTheSeventhCharacter) {
  struct Case {
    std::string_view header;
    std::optional<std::string_view> token;
  };
  // The token starts at index 7, so the second space of "Bearer  a" stays in it. "Bear abcdef" is
  // long enough at eleven characters and fails on its first six, "Bear a".
  const Case cases[] = {
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"BEARER abc", "abc"},
      {"Bearer a", "a"},
      {"Bearer  a", " a"},
      {"Bearer\tabc", "abc"},
      {"BearerXabc", "abc"},  // the separator is not examined
      {"Bearer", std::nullopt},
      {"Bearer ", std::nullopt},
      {"", std::nullopt},
      {"Basic abcdef", std::nullopt},
      {"Bear abcdef", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BearerToken(c.header), c.token) << c.header;
  }
}

TEST(Authorize, ApiKeyFirstThenBearerToken) {
  const std::string token =
      encryption::SignToken(kSecret, "admin", kNow + 3600).value();
  // The cases below hold views, so each header built here needs a named string that outlives the
  // table.
  const std::string bearer = "Bearer " + token;
  const std::string lower_bearer = "bearer " + token;
  // Signed with the right secret but one second past its expiry at kNow, so only the time can
  // refuse it.
  const std::string expired =
      "Bearer " + encryption::SignToken(kSecret, "admin", kNow - 1).value();
  // Still has 60 seconds to run, so only the differing secret can refuse it.
  const std::string foreign =
      "Bearer " + encryption::SignToken("other", "admin", kNow + 60).value();
  using Opt = std::optional<std::string_view>;
  struct Case {
    std::string_view configured;
    Opt query, header;
    bool pass;
  };
  const Case cases[] = {
      // An empty configured key never lets a request through.
      {"", std::nullopt, std::nullopt, false},
      {"", "", std::nullopt, false},
      {"", "anything", std::nullopt, false},
      {"", "", "Bearer broken", false},
      {"", "", bearer, true},
      // The key is compared exactly.
      {"k3y", "k3y", std::nullopt, true},
      {"k3y", "K3Y", std::nullopt, false},
      {"k3y", "k3y ", std::nullopt, false},
      {"k3y", "k3", std::nullopt, false},
      {"k3y", std::nullopt, std::nullopt, false},
      // The right key needs no header; a wrong key still allows the token.
      {"k3y", "k3y", "Bearer broken", true},
      {"k3y", "wrong", bearer, true},
      {"k3y", "wrong", "Bearer broken", false},
      // Bearer parsing and the token check.
      {"", std::nullopt, lower_bearer, true},
      {"", std::nullopt, "Bearer", false},
      {"", std::nullopt, "Bearer ", false},
      {"", std::nullopt, token, false},
      {"", std::nullopt, expired, false},
      {"", std::nullopt, foreign, false},
  };
  for (const Case& c : cases) {
    // The value_or text is for the failure message, where it tells an absent value from an empty
    // one.
    EXPECT_EQ(Authorize(kSecret, c.configured, c.query, c.header, kNow), c.pass)
        << "key=" << c.configured << " query=" << c.query.value_or("<none>")
        << " header=" << c.header.value_or("<none>");
  }
}

}  // namespace
}  // namespace corvane::authorization_validator
