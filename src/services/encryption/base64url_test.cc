#include "services/encryption/base64url.h"

#include <gtest/gtest.h>

namespace corvane::encryption {
namespace {

TEST(Base64Url, EncodesAndDecodesWithoutPadding) {
  struct Case {
    std::string_view bytes, text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "-_-_"},  // the two URL-safe characters
      {std::string_view("\0\x01", 2), "AAE"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64UrlEncode(c.bytes), c.text);
    Result<std::string> decoded = Base64UrlDecode(c.text);
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base64Url, DecoderRefusesWhatNoEncoderWrites) {
  const std::string_view cases[] = {
      "Zg==",   // padding
      "Zm8=",   // padding
      "Z",      // 4n+1 characters
      "Zm9vY",  // 4n+1 characters
      "+/8",    // standard alphabet
      "Zm 9v",  // blank
      "Zm9v\n",
      "Zh",   // unused bits not zero
      "Zm9",  // unused bits not zero
      std::string_view("Zm\0v", 4),
  };
  for (std::string_view text : cases) {
    EXPECT_FALSE(Base64UrlDecode(text)) << text;
  }
}

}  // namespace
}  // namespace corvane::encryption
