// The JSON string writer: exactly the escapes JSON requires, every other
// byte (0x7f, UTF-8, even bytes that are not UTF-8) copied, and the same
// bytes as Boost.JSON's serializer.
#include "common/json_text.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

namespace corvane::json_text {
namespace {

std::string Quoted(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(JsonTextTest, StringEscaping) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"<a href=\"x\">&amp;</a>", R"("<a href=\"x\">&amp;</a>")"},
      {"back\\slash/", R"("back\\slash/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"äπ€😀", "\"äπ€😀\""},
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},  // U+2028 passes through
      {"\xff\xc3", "\"\xff\xc3\""},          // not UTF-8: copied as well
      {"a\"b\\c\nd", R"("a\"b\\c\nd")"},     // plain runs between escapes
  };
  for (const Case& c : cases) EXPECT_EQ(Quoted(c.in), c.out) << c.in;
}

TEST(JsonTextTest, AppendsAfterWhatIsThere) {
  std::string out = "[1,";
  AppendString(out, "x\n");
  EXPECT_EQ(out, "[1,\"x\\n\"");
}

// The saved lease list is read back by Boost.JSON and its text must match
// what Boost.JSON writes, byte for byte.
TEST(JsonTextTest, AgreesWithBoostJsonForEveryByte) {
  for (int b = 0; b < 256; ++b) {
    const std::string s = "a" + std::string(1, static_cast<char>(b)) + "z";
    EXPECT_EQ(Quoted(s), boost::json::serialize(boost::json::string(s))) << b;
  }
}

}  // namespace
}  // namespace corvane::json_text
