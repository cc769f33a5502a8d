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

// The text of /etc/systemd/system/<name>.service for `settings`.
std::string SystemdUnitText(const ServiceSettings& settings);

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
