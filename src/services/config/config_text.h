// Checks and scans of the configuration file as text, below the level of
// YAML nodes: the encoding, positions and quoting for messages, and the
// lexical scans that the strict YAML checks run where yaml-cpp's marks
// point. Offsets are byte offsets into the text.
#ifndef CORVANE_SERVICES_CONFIG_CONFIG_TEXT_H_
#define CORVANE_SERVICES_CONFIG_CONFIG_TEXT_H_

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::config {

// `text` in double quotes, with backslash escapes for quotes, backslashes
// and control characters.
std::string Quote(std::string_view text);

// "line L, column C" of `offset`, both counted from 1, columns in bytes.
std::string Position(std::string_view text, size_t offset);

// Why the text is not UTF-8 without forbidden control characters (a byte
// order mark is allowed), or nothing when it is.
std::optional<std::string> CheckEncoding(std::string_view text);

// --- YAML lexical scans ---------------------------------------------------

// One past the quote that closes the quoted scalar opened at `open`, or npos
// when the text ends first.
size_t QuotedScalarEnd(std::string_view text, size_t open);

// Where the content of the node starting at `start` begins: past its tag
// and anchor and the blanks, line breaks and comments around them.
size_t NodeContentStart(std::string_view text, size_t start);

// The offset of a "#" that follows a closing bracket of the flow collection
// opened at `open` (or of one inside it) without a blank, or npos. `quoted`
// maps the start of each quoted scalar inside to its end.
size_t CommentAfterFlowEnd(std::string_view text, size_t open,
                           const std::map<size_t, size_t>& quoted);

// True when only blanks stand between the start of its line and `offset`.
bool FirstOnLine(std::string_view text, size_t offset);

// The spaces that start the line holding `offset`, up to its first other
// character.
size_t LineIndent(std::string_view text, size_t offset);

// The offset of the first tab in the blanks that start the line holding
// `offset`, or npos.
size_t IndentationTab(std::string_view text, size_t offset);

// True when a line that starts in [from, to) is a document marker, "---"
// or "...".
bool DocumentMarkerIn(std::string_view text, size_t from, size_t to);

// Where a document start ("---") was due but content (or the end of the
// text) came instead: a directive ("%YAML 1.2") must be followed by one.
std::optional<size_t> DirectiveWithoutDocumentStart(std::string_view text);

}  // namespace corvane::config

#endif  // CORVANE_SERVICES_CONFIG_CONFIG_TEXT_H_
