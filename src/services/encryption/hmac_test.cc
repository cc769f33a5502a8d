/*
 * Checks the MAC against fixed digests, and the comparison against pairs that differ in content,
 * case or length. Each test walks a local table, and a failed check prints the inputs of its row.
 */
#include "services/encryption/hmac.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::encryption {
namespace {

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Taking each char as unsigned keeps b >> 4 within 0 to 15; a negative char would index before
  // the table.
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

TEST(HmacSha256, MatchesKnownVectors) {
  struct Case {
    std::string key, data, hex;
  };
  const Case cases[] = {
      // RFC 4231 test cases 1 and 2.
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // Empty key and message.
      {"", "",
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    Result<std::string> mac = HmacSha256(c.key, c.data);
    ASSERT_TRUE(mac);
    EXPECT_EQ(Hex(*mac), c.hex) << c.key;
  }
}

TEST(ConstantTimeEquals, ComparesBytesAndLengths) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // Views with an embedded NUL need the explicit length 3, since a plain literal would end at "a".
  const Case cases[] = {
      {"", "", true},
      {"secret", "secret", true},
      {"secret", "Secret", false},
      {"secret", "secret ", false},
      {"secret", "", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
      {std::string_view("a\0b", 3), "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConstantTimeEquals(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace corvane::encryption
