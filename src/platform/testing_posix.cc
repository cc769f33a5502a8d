// POSIX side of the tests' platform services.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "platform/testing.h"

namespace corvane::platform::testing {

void SetEnvironmentVariable(const char* name, const char* value) {
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

void ReloadTimeZone() { tzset(); }

bool TimeZoneRulesInTz() { return true; }

const char* ShellQuiet() { return " >/dev/null 2>&1"; }

bool MakeNamedPipe(const std::filesystem::path& path) {
  return mkfifo(path.c_str(), 0600) == 0;
}

bool CanMakeFilesUnreadable() { return geteuid() != 0; }

int SetFileCreationMask(int mask) {
  return static_cast<int>(::umask(static_cast<mode_t>(mask)));
}

}  // namespace corvane::platform::testing
