// POSIX side of the logger's system calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "services/logger/log_os.h"

namespace corvane::logger::os {
namespace {

// Appends to log files, writes to the standard streams and converts local time through POSIX
// calls. Both write functions share one loop that ends when every byte is written or a real error
// occurs. Failures are returned as text joining the step and the system's reason.
Error ErrnoError(std::string_view what, int err) {
  return Error{std::string(what) + ": " + std::strerror(err)};
}

Status<> WriteFd(int fd, std::string_view bytes, std::string_view what) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal arrived before any byte was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return ErrnoError(what, errno);
    }
    // After a short write, say 4 of 10 bytes, the next round sends the remaining 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<NativeFile> OpenForAppend(const std::filesystem::path& path,
                                 std::filesystem::perms mode, bool exact_mode) {
  const auto bits = static_cast<mode_t>(mode & std::filesystem::perms::mask);
  int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, bits);
  if (fd < 0) return ErrnoError("open " + PathText(path), errno);
  // The creation mask would otherwise narrow the copied permissions.
  if (exact_mode && ::fchmod(fd, bits) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return ErrnoError("chmod " + PathText(path), err);
  }
  return static_cast<NativeFile>(fd);
}

Status<> WriteAll(NativeFile file, std::string_view bytes) {
  return WriteFd(static_cast<int>(file), bytes, "write");
}

void Close(NativeFile file) {
  if (file != kNoFile) ::close(static_cast<int>(file));
}

Status<> WriteStd(StdStream stream, std::string_view bytes) {
  return stream == StdStream::kOut
             ? WriteFd(STDOUT_FILENO, bytes, "write stdout")
             : WriteFd(STDERR_FILENO, bytes, "write stderr");
}

LocalTime ToLocalTime(int64_t unix_seconds) {
  LocalTime out;
  const auto t = static_cast<std::time_t>(unix_seconds);
  // On failure the offset stays 0.
  if (::localtime_r(&t, &out.tm) != nullptr) {
    out.utc_offset_seconds = static_cast<int32_t>(out.tm.tm_gmtoff);
  }
  return out;
}

}  // namespace corvane::logger::os
