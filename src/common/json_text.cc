// The one JSON string writer.
#include "common/json_text.h"

#include <array>

namespace corvane::json_text {
namespace {

// For each byte: 0 when it is written as it is, else the letter after the
// backslash ('u' for the \u00XX form).
constexpr std::array<char, 256> MakeEscapes() {
  std::array<char, 256> e{};
  for (int c = 0; c < 0x20; ++c) e[c] = 'u';
  e['\b'] = 'b';
  e['\f'] = 'f';
  e['\n'] = 'n';
  e['\r'] = 'r';
  e['\t'] = 't';
  e['"'] = '"';
  e['\\'] = '\\';
  return e;
}
constexpr std::array<char, 256> kEscapes = MakeEscapes();

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    char escape = kEscapes[c];
    if (escape == 0) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    out.push_back(escape);
    if (escape == 'u') {
      out.append("00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

char* WriteString(char* at, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  *at++ = '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const char escape = kEscapes[c];
    if (escape == 0) {
      *at++ = ch;
      continue;
    }
    *at++ = '\\';
    *at++ = escape;
    if (escape == 'u') {
      *at++ = '0';
      *at++ = '0';
      *at++ = kHex[c >> 4];
      *at++ = kHex[c & 0xF];
    }
  }
  *at++ = '"';
  return at;
}

}  // namespace corvane::json_text
