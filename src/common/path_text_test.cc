// Path text: UTF-8 survives the round trip through a path, and bytes that are
// not UTF-8 never throw. Where paths are bytes (POSIX) they are kept as they
// are; where paths are wide (Windows) each bad byte becomes U+FFFD.
#include "common/path_text.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::path_text {
namespace {

#ifdef _WIN32
constexpr bool kWidePaths = true;
#else
constexpr bool kWidePaths = false;
#endif

TEST(PathTextTest, RoundTrip) {
  const std::string kBad = "\xef\xbf\xbd";  // U+FFFD
  struct Case {
    std::string in, wide;  // `wide`: the text back where paths are wide
  } cases[] = {
      {"", ""},
      {"logs/float_server.log", "logs/float_server.log"},
      {"Gr\xc3\xbc\xc3\x9f/\xe2\x82\xac \xf0\x9f\x98\x80",
       "Gr\xc3\xbc\xc3\x9f/\xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\xff.yml", "a" + kBad + ".yml"},
      {"end\xe2\x82", "end" + kBad + kBad},         // cut short
      {"\xc0\xaf", kBad + kBad},                    // overlong "/"
      {"\xed\xa0\x80x", kBad + kBad + kBad + "x"},  // a surrogate
  };
  for (const Case& c : cases) {
    std::filesystem::path path;
    ASSERT_NO_THROW(path = Utf8ToPath(c.in)) << c.in;
    EXPECT_EQ(PathToUtf8(path), kWidePaths ? c.wide : c.in) << c.in;
  }
}

// A wide name may hold a surrogate without its partner (Windows allows it);
// its text must not throw.
TEST(PathTextTest, LoneSurrogateInAWideNameBecomesReplacement) {
  if (!kWidePaths) GTEST_SKIP() << "paths are bytes here";
  std::wstring name = L"a";
  name.push_back(static_cast<wchar_t>(0xD800));
  name += L"b";
  EXPECT_EQ(PathToUtf8(std::filesystem::path(name)),
            "a\xef\xbf\xbd"
            "b");
}

}  // namespace
}  // namespace corvane::path_text
