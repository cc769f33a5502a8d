// The one JSON string writer: a quoted string with the escapes JSON
// requires (quote, backslash, control characters) and nothing more; every
// other byte, UTF-8 included, is copied as it is. Boost.JSON's serializer
// writes the same bytes.
#ifndef CORVANE_COMMON_JSON_TEXT_H_
#define CORVANE_COMMON_JSON_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::json_text {

// Appends `s` to `out` as a JSON string, quotes included.
void AppendString(std::string& out, std::string_view s);

// The most bytes WriteString writes for `n` bytes of text.
constexpr size_t MaxStringBytes(size_t n) { return 2 + 6 * n; }
// The same into a buffer with MaxStringBytes(s.size()) bytes of room at
// `at`; returns the end of what it wrote. For writers that size their
// buffer once per record.
char* WriteString(char* at, std::string_view s);

}  // namespace corvane::json_text

#endif  // CORVANE_COMMON_JSON_TEXT_H_
