// POSIX side of the tests' platform services.
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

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

bool MakeNamedPipe(const std::filesystem::path& path) {
  return mkfifo(path.c_str(), 0600) == 0;
}

namespace {

// The child's side: drops root for good, runs the task and writes its text.
[[noreturn]] void RunDropped(int out,
                             const std::function<std::string()>& task) {
  const uid_t kNobody = 65534;
  std::string text = "the child could not drop root";
  bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 &&
                 ::setuid(kNobody) == 0;
  if (dropped) text = task();
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(out, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::_exit(dropped ? 0 : 1);
}

}  // namespace

std::optional<std::string> RunWhereFilesCanBeUnreadable(
    const std::function<std::string()>& task) {
  if (::geteuid() != 0) return task();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    RunDropped(fds[1], task);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return "the child failed: " + text;
  }
  return text;
}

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
