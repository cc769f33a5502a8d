// POSIX side of the tests' platform services.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "platform/testing.h"

namespace corvane::platform::testing {

// The functions answer the tests with a POSIX call or a constant. The file-size limit spans a
// scope: its constructor saves the soft limit and lowers it, and its destructor puts the saved
// value back, but only when active_ says that the lowering worked.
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

FileSizeLimit::FileSizeLimit(uint64_t bytes) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return;
  old_soft_ = static_cast<uint64_t>(limit.rlim_cur);
  // Only the soft limit moves. The hard limit stays as it was read, so the destructor can raise
  // the soft one again without privileges.
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  active_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  // Past the limit a write fails with EFBIG once SIGXFSZ is ignored.
  if (active_) ::signal(SIGXFSZ, SIG_IGN);
}

FileSizeLimit::~FileSizeLimit() {
  if (!active_) return;
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(old_soft_);
  ::setrlimit(RLIMIT_FSIZE, &limit);
  ::signal(SIGXFSZ, SIG_DFL);
}

}  // namespace corvane::platform::testing
