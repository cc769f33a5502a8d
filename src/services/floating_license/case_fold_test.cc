// Simple case folding of metadata keys: the folds that plain lower-casing
// misses, the full foldings it must not apply, and bytes that are not UTF-8.
#include "services/floating_license/case_fold.h"

#include <gtest/gtest.h>

namespace corvane::floating_license {
namespace {

TEST(SimpleFoldTest, OneCodePointEach) {
  struct Case {
    int32_t in, out;
  } cases[] = {
      {'A', 'a'},          // ASCII
      {'z', 'z'},          // already folded
      {'0', '0'},          // not a letter
      {0x00C4, 0x00E4},    // A with diaeresis
      {0x00B5, 0x03BC},    // micro sign to mu: no lower-case mapping
      {0x03C2, 0x03C3},    // final sigma
      {0x0391, 0x03B1},    // Greek capital alpha
      {0x0416, 0x0436},    // Cyrillic Zhe
      {0x13F8, 0x13F0},    // Cherokee folds to upper case
      {0xAB70, 0x13A0},    // Cherokee small letter A
      {0x212A, 'k'},       // Kelvin sign
      {0x017F, 's'},       // long s
      {0x1E9E, 0x00DF},    // capital sharp s: simple fold, not "ss"
      {0x00DF, 0x00DF},    // full folding would expand it
      {0x0130, 0x0130},    // I with dot: no simple folding
      {0x1F88, 0x1F80},    // Greek with prosgegrammeni
      {0x1FBC, 0x1FB3},    // the same, alpha
      {0x10400, 0x10428},  // Deseret, beyond the BMP
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SimpleFold(c.in), c.out) << std::hex << c.in;
  }
}

TEST(SimpleFoldKeyTest, EqualExactlyWhenFoldsAgree) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Color", "cOLOR", true},
      {"ÄPFEL", "äpfel", true},
      {"ΣΊΣΥΦΟΣ", "σίσυφος", true},  // final sigma too
      {"ПРИВЕТ", "привет", true},
      {"\u212Aey", "key", true},
      {"ẞ", "ß", true},
      {"STRASSE", "straße", false},  // only full folding joins these
      {"İ", "i", false},
      {"key", "key ", false},
      {"\xff", "\xff", true},  // not UTF-8: byte for byte
      {"A\xff", "a\xff", false},
      {"\xC3", "\xC3\x84", false},  // truncated sequence
      {"\xC1\x81", "a", false},     // overlong "A" is not UTF-8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SimpleFoldKey(c.a) == SimpleFoldKey(c.b), c.equal)
        << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace corvane::floating_license
