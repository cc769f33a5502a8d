// Permissions and temp names of private files, shared by both systems.
#include "platform/private_files.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include "common/path_text.h"

namespace corvane::platform {
namespace fs = std::filesystem;
namespace {

// TempPathFor builds names from this mark and the digit count below, and IsLeftoverName matches on
// both, so changing either leaves temp files named the old way unrecognized.
constexpr std::string_view kTempMark = ".tmp";
constexpr size_t kSuffixDigits = 16;

// Uniqueness is what counts (creation is exclusive); unpredictability only
// keeps someone from taking every name in advance.
uint64_t RandomSuffix() {
  try {
    std::random_device device;
    return (uint64_t{device()} << 32) ^ device();
  } catch (const std::exception&) {
    // Reached when the random device throws; the counter keeps two calls apart even if they read
    // the same clock value.
    static std::atomic<uint64_t> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(now.count()) * 0x9E3779B97F4A7C15u +
           counter.fetch_add(1);
  }
}

bool IsHexDigits(std::string_view s) {
  for (char c : s) {
    // Lower case only, as TempPathFor writes them; a name with upper-case digits is not taken for
    // a leftover.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsLeftoverName(std::string_view name, std::string_view base) {
  if (!name.starts_with(base)) return false;
  name.remove_prefix(base.size());
  if (!name.starts_with(kTempMark)) return false;
  name.remove_prefix(kTempMark.size());
  if (name.empty()) return true;  // the fixed name of earlier versions
  // A dot and 16 digits, 17 characters in all: ".tmp.0123" leaves only 5 here and is kept.
  return name.size() == 1 + kSuffixDigits && name[0] == '.' &&
         IsHexDigits(name.substr(1));
}

}  // namespace

fs::perms NarrowedMode(const fs::path& existing, fs::perms wanted) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(existing, ec);
  if (ec || !fs::is_regular_file(st)) return wanted;
  // For example, 0600 wanted over an existing 0440 gives 0400.
  return wanted & st.permissions();
}

fs::path TempPathFor(const fs::path& target) {
  static constexpr char kDigits[] = "0123456789abcdef";
  uint64_t bits = RandomSuffix();
  std::string suffix(kTempMark);
  suffix.push_back('.');
  // Lowest four bits first, with zeros written too, so the length is the one IsLeftoverName
  // demands.
  for (size_t i = 0; i < kSuffixDigits; ++i, bits >>= 4) {
    suffix.push_back(kDigits[bits & 0xF]);
  }
  fs::path tmp = target;
  // Appends to the file name itself; "/=" would name a child of the target.
  tmp += suffix;
  return tmp;
}

void RemoveLeftoverTempFiles(const fs::path& target) {
  const fs::path dir =
      target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const std::string base = path_text::PathToUtf8(target.filename());
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!IsLeftoverName(path_text::PathToUtf8(it->path().filename()), base)) {
      continue;
    }
    // Kept apart from `ec`, which ends the loop: trouble with one entry must not stop the scan.
    std::error_code entry_ec;
    if (it->symlink_status(entry_ec).type() != fs::file_type::regular) {
      continue;
    }
    fs::remove(it->path(), entry_ec);
  }
}

}  // namespace corvane::platform
