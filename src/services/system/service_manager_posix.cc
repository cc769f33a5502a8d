// Linux side of the service manager: a systemd unit driven through
// systemctl, which runs as a child process with fixed argument lists (never
// through a shell). Failures are classified by systemctl's exit status.
// CORVANE_SYSTEMD_UNIT_DIR replaces /etc/systemd/system for tests.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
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

// The owner of `dir`, or of its nearest existing ancestor, and of the
// directory above that.
OwnedDirectory OwnerOf(const fs::path& dir) {
  OwnedDirectory d{dir.string(), 0, 0};
  fs::path at = dir;
  struct stat st {};
  while (::stat(at.c_str(), &st) != 0 && at.has_relative_path()) {
    at = at.parent_path();
  }
  d.Owner = st.st_uid;
  struct stat parent {};
  if (::stat(at.parent_path().c_str(), &parent) == 0) {
    d.ParentOwner = parent.st_uid;
  }
  return d;
}

// Makes each directory (0750, as the server would) and gives those of root
// to the account, with root's files directly inside (--install's own log).
Status<ManagerError> PrepareDirectories(const std::vector<std::string>& dirs,
                                        uid_t uid, gid_t gid) {
  for (const std::string& d : dirs) {
    std::error_code ec;
    const bool made = fs::create_directories(d, ec);
    if (ec) return OsError("cannot create " + d, ec.value());
    if (made && ::chmod(d.c_str(), 0750) != 0) {
      return OsError("cannot set the mode of " + d, errno);
    }
    struct stat dir_stat {};
    if (uid == 0 || ::stat(d.c_str(), &dir_stat) != 0 || dir_stat.st_uid != 0)
      continue;
    std::vector<fs::path> owned = {d};
    for (const auto& entry : fs::directory_iterator(d, ec)) {
      if (entry.is_regular_file(ec)) owned.push_back(entry.path());
    }
    for (const fs::path& p : owned) {
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0 || st.st_uid != 0) continue;
      if (::lchown(p.c_str(), uid, gid) != 0) {
        return OsError("cannot hand " + p.string() + " to the service account",
                       errno);
      }
    }
  }
  return {};
}

// The account, its sandbox and its directories for the unit of `settings`.
Result<UnitSandbox, ManagerError> PrepareSandbox(
    const ServiceSettings& settings) {
  std::vector<OwnedDirectory> owned;
  for (const std::string& d : settings.WritableDirectories) {
    owned.push_back(OwnerOf(d));
  }
  auto uid = ServiceAccountFor(owned);
  if (!uid) return ManagerError{EINVAL, uid.error()};
  std::string user, group_name;
  gid_t gid = 0;
  if (*uid != 0) {
    const passwd* pw = ::getpwuid(*uid);
    if (pw == nullptr) {
      return ManagerError{ENOENT, "no account has the id " +
                                      std::to_string(*uid) + " that owns " +
                                      owned.front().Path};
    }
    user = pw->pw_name;
    gid = pw->pw_gid;
    const struct group* gr = ::getgrgid(gid);
    group_name = gr != nullptr ? gr->gr_name : std::to_string(gid);
  }
  if (auto s = PrepareDirectories(settings.WritableDirectories, *uid, gid);
      !s) {
    return s.error();
  }
  // --install's own lines go to the log file after this: made now, the
  // service's account owns it and can append to it.
  if (*uid != 0 && !settings.LogFile.empty()) {
    int fd =
        ::open(settings.LogFile.c_str(),
               O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) return OsError("cannot create " + settings.LogFile, errno);
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0 &&
                    (st.st_uid != 0 || ::fchown(fd, *uid, gid) == 0);
    const int err = errno;
    ::close(fd);
    if (!ok) {
      return OsError(
          "cannot hand " + settings.LogFile + " to the service account", err);
    }
  }
  return MakeUnitSandbox(settings, std::move(user), std::move(group_name));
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
    auto sandbox = PrepareSandbox(settings_);
    if (!sandbox) return sandbox.error();
    if (auto s = WriteNewFile(path_, SystemdUnitText(settings_, *sandbox)); !s)
      return s;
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
