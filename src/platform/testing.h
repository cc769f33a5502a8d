// Operating-system services that only the tests use, so that no test needs
// a platform conditional. Implementations: testing_posix.cc and
// testing_windows.cc.
#ifndef CORVANE_PLATFORM_TESTING_H_
#define CORVANE_PLATFORM_TESTING_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace corvane::platform::testing {

// Sets (or with nullptr removes) an environment variable of this process;
// child processes inherit it.
void SetEnvironmentVariable(const char* name, const char* value);

// Makes the C library read TZ again after it changed.
void ReloadTimeZone();

// Whether TZ may carry daylight-saving rules ("CET-1CEST,M3.5.0,M10.5.0/3");
// the Windows C library reads only the fixed offset.
bool TimeZoneRulesInTz();

// Creates a named pipe (FIFO) at `path`; false where there are none.
bool MakeNamedPipe(const std::filesystem::path& path);

// Runs `task` where taking every permission from a file keeps it from being
// read, and returns what it returned: in this process, or for root (who
// reads any file) in a forked child under the unused uid and gid 65534.
// A child that fails returns a text saying so. nullopt on Windows, where
// permissions only set the read-only attribute.
std::optional<std::string> RunWhereFilesCanBeUnreadable(
    const std::function<std::string()>& task);

// Sets the file-creation mask and returns the old one; -1 where there is
// none (permissions are then not POSIX modes).
int SetFileCreationMask(int mask);

// While it lives, a write that would take a file of this process past
// `bytes` fails as on a full disk (POSIX: the file-size limit, its signal
// ignored) instead of ending the process. Active() is false where the
// system has no such limit (Windows): the test then skips the case.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool Active() const { return active_; }

 private:
  bool active_ = false;
  uint64_t old_soft_ = 0;
};

}  // namespace corvane::platform::testing

#endif  // CORVANE_PLATFORM_TESTING_H_
