// The platform-neutral parts of a service registration, kept apart so both
// platforms test them: the command line the Service Control Manager starts,
// the systemd unit file, the unit-name rule and the stop-failure
// classification by error number or exit status.
#ifndef CORVANE_SERVICES_SYSTEM_SERVICE_REGISTRATION_H_
#define CORVANE_SERVICES_SYSTEM_SERVICE_REGISTRATION_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "services/system/service.h"
#include "services/system/service_manager.h"

namespace corvane::system {

// One argument quoted so that CommandLineToArgvW and the C runtime read it
// back unchanged.
std::string QuoteWindowsArgument(std::string_view arg);

// The executable, always quoted (a path with blanks must not be read as a
// shorter program path), then the quoted arguments, separated by blanks.
std::string WindowsCommandLine(const std::string& executable,
                               const std::vector<std::string>& arguments);

// One word of an ExecStart line: double-quoted, with backslash, quote and
// control characters escaped and "%" and "$" doubled, so systemd neither
// splits it nor expands specifiers or variables in it.
std::string QuoteSystemdArgument(std::string_view arg);

// The account and sandbox of a unit that --install writes.
struct UnitSandbox {
  // The account and its group; empty: root.
  std::string User;
  std::string Group;
  // The directories left writable under ProtectSystem=strict.
  std::vector<std::string> WritablePaths;
  // A path of the service lies in a home directory (/home, /root,
  // /run/user): they stay visible, read-only. Under /tmp or /var/tmp: the
  // service keeps the system's /tmp.
  bool SeesHomes = false;
  bool SeesSystemTmp = false;
};

// True when the absolute, normalised `path` is `dir` or lies inside it.
bool PathIsUnder(std::string_view path, std::string_view dir);

// The sandbox of `settings` run as `user` and `group` (empty: root).
UnitSandbox MakeUnitSandbox(const ServiceSettings& settings, std::string user,
                            std::string group);

// A directory the service writes, with the owner of it (of its nearest
// existing ancestor when it does not exist yet) and of its parent.
struct OwnedDirectory {
  std::string Path;
  uint32_t Owner = 0;
  uint32_t ParentOwner = 0;
};

// The account a unit runs as: the one owner of every directory it writes,
// so it runs as root only when root owns them. A directory of root's inside
// one of that account's counts as the account's (--install, run as root,
// makes the log directory itself before it writes the unit). An error
// naming two of them when they belong to different accounts.
Result<uint32_t, std::string> ServiceAccountFor(
    const std::vector<OwnedDirectory>& directories);

// The text of /etc/systemd/system/<name>.service for `settings`, hardened as
// the package's unit is: no capabilities, the file system read-only but for
// the sandbox's writable paths, and the kernel, devices and other users'
// processes out of reach.
std::string SystemdUnitText(const ServiceSettings& settings,
                            const UnitSandbox& sandbox);

// True when `name` is usable as a systemd unit name and as a file name: 1 to
// 200 characters from letters, digits, "_", ".", ":" and "-", not starting
// with "-" or ".", so it can be neither an option nor a path.
bool IsValidUnitName(std::string_view name);

// Service Control Manager error numbers of a failed stop:
// 1060 ERROR_SERVICE_DOES_NOT_EXIST, 1062 ERROR_SERVICE_NOT_ACTIVE.
StopFailure ClassifyWindowsStopError(uint32_t error);

// Exit status of a failed "systemctl stop": 5 means no such unit is loaded
// (the LSB status "program is not installed"). Stopping a unit that is
// installed but inactive succeeds, so there is no "not running" status.
StopFailure ClassifySystemctlStopStatus(int exit_status);

}  // namespace corvane::system

#endif  // CORVANE_SERVICES_SYSTEM_SERVICE_REGISTRATION_H_
