// Simple case folding over utf8proc. utf8proc offers only full folding (which
// may expand one code point into several, e.g. U+1E9E to "ss") and plain
// lower-casing (which misses folds such as U+00B5 to U+03BC or Cherokee to
// upper case). Simple folding is taken from both: the full folding when it is
// one code point, else the lower-case letter with the same full folding, else
// the code point itself. For utf8proc's Unicode 15.0 data this gives exactly
// the simple folding (statuses C and S) for every code point.
#include "services/floating_license/case_fold.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>

#include "common/ascii.h"

namespace corvane::floating_license {
namespace {

struct FullFold {
  std::array<utf8proc_int32_t, 4> cp{};  // full foldings are at most 3 long
  utf8proc_ssize_t size = 0;

  bool operator==(const FullFold& o) const {
    return size == o.size &&
           std::equal(cp.begin(), cp.begin() + size, o.cp.begin());
  }
};

FullFold FullFolding(int32_t code_point) {
  FullFold f;
  int boundclass = 0;
  f.size = utf8proc_decompose_char(code_point, f.cp.data(), f.cp.size(),
                                   UTF8PROC_CASEFOLD, &boundclass);
  if (f.size < 1 || f.size > static_cast<utf8proc_ssize_t>(f.cp.size())) {
    f.size = 1;
    f.cp[0] = code_point;
  }
  return f;
}

}  // namespace

int32_t SimpleFold(int32_t code_point) {
  if (code_point >= 'A' && code_point <= 'Z') return code_point + ('a' - 'A');
  if (code_point < 0x80) return code_point;
  FullFold full = FullFolding(code_point);
  if (full.size == 1) return full.cp[0];
  int32_t lower = utf8proc_tolower(code_point);
  if (lower != code_point && FullFolding(lower) == full) return lower;
  return code_point;
}

std::string SimpleFoldKey(std::string_view text) {
  if (ascii::IsAscii(text)) return ascii::ToLower(text);
  std::string key;
  key.reserve(text.size());
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n < 1) return std::string(text);  // not UTF-8: the bytes themselves
    utf8proc_uint8_t out[4];
    key.append(reinterpret_cast<const char*>(out),
               utf8proc_encode_char(SimpleFold(cp), out));
    p += n;
    left -= n;
  }
  return key;
}

}  // namespace corvane::floating_license
