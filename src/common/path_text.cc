// UTF-8 text to and from paths. Where paths are bytes (POSIX) the bytes pass
// through unchanged; where they are wide (Windows) the conversion is ours, so
// that neither direction can throw: a byte sequence that is not UTF-8, and a
// lone surrogate in a wide name, become U+FFFD.
#include "common/path_text.h"

#include <utf8proc.h>

#include <type_traits>

namespace corvane::path_text {
namespace {

constexpr bool kWidePaths =
    std::is_same_v<std::filesystem::path::value_type, wchar_t>;

// The two below serve only where paths are wide; clang would otherwise
// warn that they are unused elsewhere.

// `text` with every sequence that is not UTF-8 (surrogates and overlong
// forms included) replaced by U+FFFD.
[[maybe_unused]] std::u8string RepairedUtf8(std::string_view text) {
  std::u8string repaired;
  repaired.reserve(text.size());
  utf8proc_int32_t code = 0;
  for (size_t i = 0; i < text.size();) {
    const auto* at = reinterpret_cast<const utf8proc_uint8_t*>(&text[i]);
    utf8proc_ssize_t n = utf8proc_iterate(
        at, static_cast<utf8proc_ssize_t>(text.size() - i), &code);
    if (n < 1) {
      repaired += u8"\uFFFD";
      ++i;
    } else {
      for (utf8proc_ssize_t k = 0; k < n; ++k) {
        repaired.push_back(static_cast<char8_t>(text[i + k]));
      }
      i += static_cast<size_t>(n);
    }
  }
  return repaired;
}

[[maybe_unused]] void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// UTF-16 to UTF-8; a surrogate without its partner becomes U+FFFD. Narrow
// native text is already UTF-8 (or bytes) and is returned as it is.
template <class Native>
std::string NativeToUtf8(const Native& native) {
  if constexpr (std::is_same_v<typename Native::value_type, char>) {
    return native;
  } else {
    std::string out;
    out.reserve(native.size());
    for (size_t i = 0; i < native.size(); ++i) {
      char32_t c = static_cast<char32_t>(native[i]) & 0xFFFF;
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < native.size()) {
        char32_t low = static_cast<char32_t>(native[i + 1]) & 0xFFFF;
        if (low >= 0xDC00 && low < 0xE000) {
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          ++i;
        }
      }
      if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
      AppendUtf8(out, c);
    }
    return out;
  }
}

}  // namespace

std::string PathToUtf8(const std::filesystem::path& path) {
  return NativeToUtf8(path.native());
}

std::filesystem::path Utf8ToPath(std::string_view utf8) {
  if constexpr (kWidePaths) {
    return std::filesystem::path(RepairedUtf8(utf8));
  } else {
    return std::filesystem::path(std::string(utf8));
  }
}

}  // namespace corvane::path_text
