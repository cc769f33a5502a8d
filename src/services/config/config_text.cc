// The configuration file as text: encoding, positions, quoting, and the
// lexical scans of YAML that the strict checks need.
#include "services/config/config_text.h"

#include <cstdio>

namespace corvane::config {
namespace {

// Length of the UTF-8 sequence at `i`, or 0 when it is malformed (overlong
// forms, surrogates and values above U+10FFFF included).
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  // The cast matters because plain char may be signed, in which case bytes from 0x80 up would
  // compare as negative.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  if (b < 0x80) return 1;
  // Lead bytes 0x80 to 0xC1 give 0: they are continuation bytes, or C0 and C1, which could only
  // begin overlong forms.
  size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
  if (n == 0 || b > 0xF4 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  // From here n is at least 2 and the whole sequence lies inside the text, so the second byte can
  // be read.
  unsigned char b1 = byte(i + 1);
  if (b == 0xE0 && b1 < 0xA0) return 0;   // overlong
  if (b == 0xED && b1 >= 0xA0) return 0;  // surrogate
  if (b == 0xF0 && b1 < 0x90) return 0;   // overlong
  if (b == 0xF4 && b1 >= 0x90) return 0;  // above U+10FFFF
  return n;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsWhite(char c) { return IsBlank(c) || c == '\n' || c == '\r'; }

size_t LineStart(std::string_view text, size_t offset) {
  // Searching from offset - 1 keeps a newline at `offset` on the line it ends. In "ab\ncd", offset
  // 2 gives 0 and offset 4 gives 3.
  size_t newline = text.rfind('\n', offset == 0 ? 0 : offset - 1);
  return offset == 0 || newline == std::string_view::npos ? 0 : newline + 1;
}

// One past a tag ("!x", "!!str", "!<tag:x>") or an anchor ("&a") at `i`.
size_t PropertyEnd(std::string_view text, size_t i) {
  if (text.substr(i, 2) == "!<") {
    size_t close = text.find('>', i);
    return close == std::string_view::npos ? text.size() : close + 1;
  }
  // The indicator itself is skipped first, so the result is always past `i`; the loop in
  // NodeContentStart relies on that to advance.
  for (++i; i < text.size(); ++i) {
    char c = text[i];
    if (IsWhite(c) || c == ',' || c == '[' || c == ']' || c == '{' ||
        c == '}') {
      break;
    }
  }
  return i;
}

// A line (or the rest of the text from a line start) that begins with a
// document marker, "---" or "...", alone or before a blank.
bool IsMarker(std::string_view line, std::string_view marker) {
  // A match means at least three bytes are there, so line[3] is read only when a fourth exists.
  // "----" is no marker.
  return line.substr(0, 3) == marker && (line.size() == 3 || IsWhite(line[3]));
}

bool IsBlankOrComment(std::string_view line) {
  size_t first = line.find_first_not_of(" \t");
  return first == std::string_view::npos || line[first] == '#';
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Unsigned, so that the bytes of multi-byte UTF-8 characters do not fall below 0x20 and are
    // copied unchanged.
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string Position(std::string_view text, size_t offset) {
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " +
         std::to_string(offset - line_start + 1);
}

std::optional<std::string> CheckEncoding(std::string_view text) {
  // Byte order marks come first, or the loop below would blame a control character or a bad byte.
  // The UTF-32 little-endian mark also starts with FF FE; the explicit length keeps the zero bytes
  // of the other one.
  if (text.substr(0, 2) == "\xFF\xFE" || text.substr(0, 2) == "\xFE\xFF" ||
      text.substr(0, 4) == std::string_view("\0\0\xFE\xFF", 4)) {
    return "the file is UTF-16 or UTF-32 text; save it as UTF-8";
  }
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "0x%02X", c);
      return std::string("the file is not UTF-8 text: control character ") +
             buf + " at " + Position(text, i);
    }
    size_t n = Utf8SequenceLength(text, i);
    if (n == 0) {
      return "the file is not UTF-8 text: invalid byte sequence at " +
             Position(text, i);
    }
    i += n;
  }
  return std::nullopt;
}

size_t QuotedScalarEnd(std::string_view text, size_t open) {
  const char quote = text[open];
  for (size_t i = open + 1; i < text.size(); ++i) {
    // Backslashes escape only in double quotes. One that ends the text moves `i` past the end, and
    // the scalar counts as unclosed.
    if (quote == '"' && text[i] == '\\') {
      ++i;  // the escaped character, a quote included
    } else if (text[i] == quote) {
      // In single quotes a doubled quote stands for one.
      if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        // Steps over the second quote of the pair: 'it''s' closes at its last quote, so from
        // offset 0 the result is 7.
        ++i;
      } else {
        return i + 1;
      }
    }
  }
  return std::string_view::npos;
}

size_t NodeContentStart(std::string_view text, size_t start) {
  size_t i = start;
  while (i < text.size()) {
    char c = text[i];
    if (IsWhite(c)) {
      ++i;
    } else if (c == '#' && i > start && IsWhite(text[i - 1])) {
      // Stops on the newline, which the next turn skips as white space.
      i = text.find('\n', i);
      if (i == std::string_view::npos) return text.size();
    } else if (c == '!' || c == '&') {
      i = PropertyEnd(text, i);
    } else {
      break;
    }
  }
  return i;
}

size_t CommentAfterFlowEnd(std::string_view text, size_t open,
                           const std::map<size_t, size_t>& quoted) {
  size_t depth = 0;
  auto next_quoted = quoted.lower_bound(open);
  for (size_t i = open; i < text.size();) {
    char c = text[i];
    // Drops scalars that start before `i`, such as any recorded within a stretch the scan jumped
    // over.
    while (next_quoted != quoted.end() && next_quoted->first < i) {
      ++next_quoted;
    }
    if (next_quoted != quoted.end() && next_quoted->first == i) {
      // Jumping to the scalar's end keeps brackets and "#" inside quotes from being counted.
      i = next_quoted->second;
      continue;
    }
    if (c == '#' && i > 0 && IsWhite(text[i - 1])) {
      i = text.find('\n', i);  // a comment
      if (i == std::string_view::npos) break;
      continue;
    }
    if (c == '!' && text.substr(i, 2) == "!<") {
      i = PropertyEnd(text, i);  // a verbatim tag may hold brackets
      continue;
    }
    // Advanced before the bracket tests, so text[i] below is the character after the bracket.
    ++i;
    if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Tested before the depth drops, so the outermost bracket is covered too. "[[1]#x]" opened
      // at 0 returns 4.
      if (i < text.size() && text[i] == '#') return i;
      if (--depth == 0) break;
    }
  }
  return std::string_view::npos;
}

bool FirstOnLine(std::string_view text, size_t offset) {
  size_t i = offset;
  while (i > 0 && IsBlank(text[i - 1])) --i;
  return i == 0 || text[i - 1] == '\n';
}

size_t LineIndent(std::string_view text, size_t offset) {
  size_t start = LineStart(text, offset);
  size_t i = start;
  while (i < text.size() && text[i] == ' ') ++i;
  return i - start;
}

size_t IndentationTab(std::string_view text, size_t offset) {
  // Only the first character after the leading spaces is looked at; a tab after other text on the
  // line gives npos.
  size_t i = LineStart(text, offset) + LineIndent(text, offset);
  return i < text.size() && text[i] == '\t' ? i : std::string_view::npos;
}

bool DocumentMarkerIn(std::string_view text, size_t from, size_t to) {
  for (size_t start = LineStart(text, from); start < to;) {
    std::string_view rest = text.substr(start);
    // The scan begins at the start of the line holding `from`, so that line counts only if `from`
    // is its first byte.
    if (start >= from && (IsMarker(rest, "---") || IsMarker(rest, "..."))) {
      return true;
    }
    size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos) break;
    start = newline + 1;
  }
  return false;
}

std::optional<size_t> DirectiveWithoutDocumentStart(std::string_view text) {
  bool between_documents = true;  // where directives may stand
  bool directive = false;         // one seen since the last document
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // A carriage return left in place would make an empty line look like content to
    // IsBlankOrComment.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!between_documents) {
      // Inside a document only "..." reopens the place for directives; a "%" line there is passed
      // over as content.
      between_documents = IsMarker(line, "...");
    } else if (line.substr(0, 1) == "%") {
      directive = true;
    } else if (IsMarker(line, "---")) {
      between_documents = directive = false;
    } else if (!IsMarker(line, "...") && !IsBlankOrComment(line)) {
      // Content with a directive pending is the fault: "%YAML 1.2\na: 1" returns 10. With none
      // pending, it opens a document that needs no "---".
      if (directive) return start;
      between_documents = false;
    }
    start = end + 1;
  }
  if (directive) return text.size();
  return std::nullopt;
}

}  // namespace corvane::config
