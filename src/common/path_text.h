// Paths travel through the program as UTF-8 text, so that Windows paths
// survive the round trip; these are the two conversions.
#ifndef CORVANE_COMMON_PATH_TEXT_H_
#define CORVANE_COMMON_PATH_TEXT_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::path_text {

// The path as UTF-8 text; never throws for odd characters.
std::string PathToUtf8(const std::filesystem::path& path);

// The path that UTF-8 `text` names. Where paths are wide (Windows), bytes
// that are not UTF-8 cannot convert: they become U+FFFD, so that the path
// names no file and opening it fails with a clear message instead of an
// exception.
std::filesystem::path Utf8ToPath(std::string_view text);

}  // namespace corvane::path_text

#endif  // CORVANE_COMMON_PATH_TEXT_H_
