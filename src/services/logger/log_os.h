// The few operating-system calls the logger makes itself: appending to a
// file with one call per batch, writing to the standard streams, and local
// time with its zone offset. Implementations: log_os_posix.cc and
// log_os_windows.cc.
#ifndef CORVANE_SERVICES_LOGGER_LOG_OS_H_
#define CORVANE_SERVICES_LOGGER_LOG_OS_H_

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvane::logger::os {

// The path as UTF-8 text for messages; never throws for odd characters.
inline std::string PathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// An open file handle (a descriptor on POSIX, a HANDLE on Windows).
using NativeFile = std::intptr_t;
inline constexpr NativeFile kNoFile = -1;

// Opens `path` for appending, creating it when missing. A new file gets
// `mode`; with `exact_mode` the mode is applied as given, without the
// process's file-creation mask.
Result<NativeFile> OpenForAppend(const std::filesystem::path& path,
                                 std::filesystem::perms mode, bool exact_mode);

// Writes all of `bytes`, retrying short writes.
Status<> WriteAll(NativeFile file, std::string_view bytes);

void Close(NativeFile file);

enum class StdStream { kOut, kErr };

// Writes all of `bytes` to standard output or standard error.
Status<> WriteStd(StdStream stream, std::string_view bytes);

// Local broken-down time of `unix_seconds` and its offset from UTC.
struct LocalTime {
  std::tm tm{};
  int32_t utc_offset_seconds = 0;
};
LocalTime ToLocalTime(int64_t unix_seconds);

}  // namespace corvane::logger::os

#endif  // CORVANE_SERVICES_LOGGER_LOG_OS_H_
