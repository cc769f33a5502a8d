// ASCII-only character rules: case-insensitive comparison and case mapping
// for protocol texts (header values, JSON member names, hex digests), where
// Unicode case folding would be wrong.
#ifndef CORVANE_COMMON_ASCII_H_
#define CORVANE_COMMON_ASCII_H_

#include <string>
#include <string_view>

namespace corvane::ascii {

constexpr char ToLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char ToUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Equal when the texts differ at most in the case of ASCII letters.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);

// True when every byte is below 0x80.
bool IsAscii(std::string_view text);

// `text` without the spaces and tabs at either end (HTTP's optional
// white space).
std::string_view TrimBlanks(std::string_view text);

}  // namespace corvane::ascii

#endif  // CORVANE_COMMON_ASCII_H_
