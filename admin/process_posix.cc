// RunSibling on Linux: posix_spawn and waitpid.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "admin/process.h"

extern char** environ;

namespace corvane::admin {

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

Result<int> RunSibling(const std::string& self, const std::string& name,
                       const std::vector<std::string>& args) {
  std::string dir = DirectoryOf(self);
  if (dir.empty()) {
    // Started through the search path: the real file tells where it lives.
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n > 0) dir = DirectoryOf(std::string(buffer, static_cast<size_t>(n)));
  }
  std::string program = dir + name;
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(),
                       environ);
  if (rc != 0) return Error{"cannot run " + program + ": " + std::strerror(rc)};
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error{"cannot wait for " + program};
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return Error{program + " ended by signal " +
               std::to_string(WTERMSIG(status))};
}

}  // namespace corvane::admin
