// ASCII case rules: only the 26 letters change, every other byte (the
// neighbours of the letter ranges, 0x7f, bytes of UTF-8 and Latin-1 text)
// stays as it is.
#include "common/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::ascii {
namespace {

TEST(AsciiTest, CaseMappingTouchesOnlyLetters) {
  struct Case {
    std::string in, lower, upper;
  } cases[] = {
      {"", "", ""},
      {"Bearer xYz", "bearer xyz", "BEARER XYZ"},
      {"@AZ[`az{", "@az[`az{", "@AZ[`AZ{"},  // the bytes around both ranges
      {"0-9_\x7f", "0-9_\x7f", "0-9_\x7f"},
      // "Ä" (UTF-8), Latin-1 "Ä" and "ä", the Kelvin sign: unchanged.
      {"\xc3\x84\xc4\xe4\xe2\x84\xaa", "\xc3\x84\xc4\xe4\xe2\x84\xaa",
       "\xc3\x84\xc4\xe4\xe2\x84\xaa"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
  }
}

TEST(AsciiTest, EqualsIgnoreCase) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Content-Type", "content-type", true},
      {"JSON", "json", true},
      {"json", "jsonx", false},
      {"jsoN", "json ", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit only
      {"[", "{", false},
      {"\xc4", "\xe4", false},  // Latin-1 "Ä" and "ä": not ASCII letters
      {"\xc3\x84", "\xc3\xa4", false},
      {"\xc3\x84", "\xc3\x84", true},
      {"k", "\xe2\x84\xaa", false},  // the Kelvin sign is no "k" here
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(EqualsIgnoreCase(c.b, c.a), c.equal) << c.b << " " << c.a;
  }
}

TEST(AsciiTest, IsAscii) {
  EXPECT_TRUE(IsAscii(""));
  EXPECT_TRUE(IsAscii(std::string("\0a\x7f", 3)));
  EXPECT_FALSE(IsAscii("a\x80"));
  EXPECT_FALSE(IsAscii("\xff"));
  EXPECT_FALSE(IsAscii("caf\xc3\xa9"));
}

}  // namespace
}  // namespace corvane::ascii
