// UTF-8 text to and from paths.
#include "common/path_text.h"

#include <utf8proc.h>

#include <exception>

namespace corvane::path_text {

std::string PathToUtf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path Utf8ToPath(std::string_view utf8) {
  std::u8string text(utf8.begin(), utf8.end());
  try {
    return std::filesystem::path(text);
  } catch (const std::exception&) {
    std::u8string repaired;
    utf8proc_int32_t code = 0;
    for (size_t i = 0; i < text.size();) {
      const auto* at = reinterpret_cast<const utf8proc_uint8_t*>(&text[i]);
      utf8proc_ssize_t n = utf8proc_iterate(
          at, static_cast<utf8proc_ssize_t>(text.size() - i), &code);
      if (n < 1) {
        repaired += u8"\uFFFD";
        ++i;
      } else {
        repaired.append(text, i, static_cast<size_t>(n));
        i += static_cast<size_t>(n);
      }
    }
    return std::filesystem::path(repaired);
  }
}

}  // namespace corvane::path_text
