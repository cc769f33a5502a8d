// Linux side of the service manager: a systemd unit driven through
// systemctl, which runs as a child process with fixed argument lists (never
// through a shell). Failures are classified by systemctl's exit status.
// CORVANE_SYSTEMD_UNIT_DIR replaces /etc/systemd/system for tests.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "services/system/service_manager.h"
#include "services/system/service_registration.h"

extern char** environ;

namespace corvane::system {
namespace {

namespace fs = std::filesystem;

fs::path UnitDirectory() {
  const char* dir = std::getenv("CORVANE_SYSTEMD_UNIT_DIR");
  return (dir != nullptr && *dir != '\0') ? fs::path(dir)
                                          : fs::path("/etc/systemd/system");
}

ManagerError OsError(const std::string& what, int err) {
  return ManagerError{err, what + ": " + std::strerror(err)};
}

// Runs `systemctl args...` (found on PATH) and answers its exit status.
// With `quiet` its output goes to /dev/null.
Result<int, ManagerError> Systemctl(const std::vector<std::string>& args,
                                    bool quiet = false) {
  std::vector<std::string> words = {"systemctl"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  int err =
      posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return OsError("cannot run systemctl", err);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return OsError("waitpid systemctl", errno);
  }
  if (!WIFEXITED(status)) {
    return ManagerError{-1, "systemctl " + args.front() + " was killed"};
  }
  return WEXITSTATUS(status);
}

// Runs systemctl and turns a non-zero exit status into an error.
Status<ManagerError> SystemctlOk(const std::vector<std::string>& args) {
  auto rc = Systemctl(args);
  if (!rc) return rc.error();
  if (*rc != 0) {
    return ManagerError{*rc, "systemctl " + args.front() +
                                 " failed with exit status " +
                                 std::to_string(*rc)};
  }
  return {};
}

Status<ManagerError> WriteNewFile(const fs::path& path,
                                  const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return OsError("cannot create " + path.string(), errno);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ManagerError e = OsError("cannot write " + path.string(), errno);
      ::close(fd);
      ::unlink(path.c_str());
      return e;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ManagerError e = OsError("cannot write " + path.string(), errno);
    ::unlink(path.c_str());
    return e;
  }
  return {};
}

class SystemdManager final : public ServiceManager {
 public:
  SystemdManager(Program& program, ServiceSettings settings)
      : program_(program),
        settings_(std::move(settings)),
        unit_(settings_.Name + ".service"),
        path_(UnitDirectory() / unit_) {}

  Status<ManagerError> Install() override {
    if (!IsValidUnitName(settings_.Name)) return InvalidName();
    std::error_code ec;
    if (fs::exists(path_, ec)) return Exists(path_.string());
    // A unit of that name elsewhere (a package's) must not be overridden.
    auto found = Systemctl({"cat", "--", unit_}, /*quiet=*/true);
    if (!found) return found.error();
    if (*found == 0) return Exists(unit_);
    if (auto s = WriteNewFile(path_, SystemdUnitText(settings_)); !s) return s;
    auto s = SystemctlOk({"daemon-reload"});
    if (s) s = SystemctlOk({"enable", "--", unit_});
    if (!s) {
      // Leave nothing behind: the registration did not take.
      ::unlink(path_.c_str());
      (void)Systemctl({"daemon-reload"}, /*quiet=*/true);
    }
    return s;
  }

  Status<ManagerError> Start() override {
    return SystemctlOk({"start", "--", unit_});
  }

  Status<ManagerError> Stop() override {
    if (!IsInstalled()) return NotInstalled();
    auto rc = Systemctl({"stop", "--", unit_});
    if (!rc) return rc.error();
    if (*rc == 0) return {};
    ManagerError e{
        *rc, "systemctl stop failed with exit status " + std::to_string(*rc)};
    e.stop_failure = ClassifySystemctlStopStatus(*rc);
    return e;
  }

  Status<ManagerError> Uninstall() override {
    if (!IsInstalled()) return NotInstalled();
    if (auto s = SystemctlOk({"disable", "--", unit_}); !s) return s;
    if (::unlink(path_.c_str()) != 0) {
      return OsError("cannot remove " + path_.string(), errno);
    }
    return SystemctlOk({"daemon-reload"});
  }

  // systemd starts the program as a plain foreground process and stops it
  // with SIGTERM.
  Status<ManagerError> Run() override { return RunUntilCloseRequest(program_); }

 private:
  bool IsInstalled() const {
    std::error_code ec;
    return IsValidUnitName(settings_.Name) && fs::exists(path_, ec);
  }
  ManagerError InvalidName() const {
    return ManagerError{EINVAL, "invalid service name: " + settings_.Name};
  }
  static ManagerError Exists(const std::string& what) {
    return ManagerError{EEXIST, "a unit exists already: " + what};
  }
  ManagerError NotInstalled() const {
    ManagerError e{ENOENT, "Unit " + unit_ + " not found."};
    e.stop_failure = StopFailure::kNotInstalled;
    return e;
  }

  Program& program_;
  ServiceSettings settings_;
  std::string unit_;
  fs::path path_;
};

}  // namespace

std::unique_ptr<ServiceManager> MakeServiceManager(Program& program,
                                                   ServiceSettings settings) {
  return std::make_unique<SystemdManager>(program, std::move(settings));
}

}  // namespace corvane::system
