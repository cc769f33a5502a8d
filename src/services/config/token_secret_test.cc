/*
 * Checks the layout of a fresh secret, that its two random parts change between makings, and that
 * a repeated initialisation keeps the process-wide one.
 */
#include "services/config/token_secret.h"

#include <gtest/gtest.h>

#include <regex>

namespace corvane::config {
namespace {

TEST(TokenSecret, IsRandomBytesThenUuidThenLocalTime) {
  Result<std::string> secret = MakeAccessTokenSecret();
  ASSERT_TRUE(secret);
  ASSERT_GT(secret->size(), 32u + 36u);
  const std::string text = secret->substr(32);
  // The whole text must match: the 4 and [89ab] fix the UUID's version and variant, and .* takes
  // whatever zone name the platform gives.
  EXPECT_TRUE(std::regex_match(
      text, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                       "[0-9a-f]{12}"
                       "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{9} "
                       "[+-]\\d{4} .* m=\\+\\d+\\.\\d{9}")))
      << text;
}

TEST(TokenSecret, DiffersOnEveryMaking) {
  const std::string a = MakeAccessTokenSecret().value();
  const std::string b = MakeAccessTokenSecret().value();
  // Compared part by part, since the clock readings alone could make the whole strings differ and
  // hide a repeated random part.
  EXPECT_NE(a.substr(0, 32), b.substr(0, 32));
  EXPECT_NE(a.substr(32, 36), b.substr(32, 36));
}

TEST(TokenSecret, ProcessSecretIsMadeOnceAndKept) {
  ASSERT_TRUE(InitAccessTokenSecret());
  // A copy, because a reference would follow the storage and compare equal even if the second call
  // replaced the secret.
  const std::string first = AccessTokenSecret();
  EXPECT_FALSE(first.empty());
  ASSERT_TRUE(InitAccessTokenSecret());
  EXPECT_EQ(AccessTokenSecret(), first);
}

}  // namespace
}  // namespace corvane::config
