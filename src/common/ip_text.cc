// IP address text rules.
#include "common/ip_text.h"

namespace corvane::ip_text {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Parses one IPv4 part at `i`; advances `i` past it.
bool ParseIpv4Part(std::string_view text, size_t& i) {
  size_t start = i;
  int value = 0;
  while (i < text.size() && IsDigit(text[i]) && i - start < 3) {
    value = value * 10 + (text[i] - '0');
    ++i;
  }
  size_t len = i - start;
  if (len == 0 || value > 255) return false;
  if (len > 1 && text[start] == '0') return false;  // no octal look-alikes
  return i == text.size() || text[i] == '.';
}

// Parses one group of 1 to 4 hexadecimal digits at `i`.
bool ParseHexGroup(std::string_view text, size_t& i) {
  size_t start = i;
  while (i < text.size() && IsHexDigit(text[i]) && i - start < 4) ++i;
  return i > start && (i == text.size() || text[i] == ':');
}

}  // namespace

bool IsIpv4(std::string_view text) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    if (!ParseIpv4Part(text, i)) return false;
  }
  return i == text.size();
}

bool IsIpv6(std::string_view text) {
  size_t i = 0;
  int groups = 0;
  bool compressed = false;
  if (text.substr(0, 2) == "::") {
    compressed = true;
    i = 2;
  }
  while (i < text.size()) {
    if (IsIpv4(text.substr(i))) {  // the tail: the last two groups
      groups += 2;
      break;
    }
    if (!ParseHexGroup(text, i)) return false;
    ++groups;
    if (i == text.size()) break;
    ++i;  // the ':' after the group
    if (i < text.size() && text[i] == ':') {
      if (compressed) return false;
      compressed = true;
      ++i;
    } else if (i == text.size()) {
      return false;  // a single trailing colon
    }
  }
  return compressed ? groups <= 7 : groups == 8;
}

}  // namespace corvane::ip_text
