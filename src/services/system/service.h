// The program as an operating-system service: install, uninstall and run
// under the Windows Service Control Manager, or as a systemd unit on Linux.
// The entry point calls InitProgramService once after logging is configured,
// then at most one of UninstallService, InstallService or RunService.
#ifndef CORVANE_SERVICES_SYSTEM_SERVICE_H_
#define CORVANE_SERVICES_SYSTEM_SERVICE_H_

#include <string>
#include <vector>

#include "common/result.h"
#include "models/corvane_error.h"
#include "services/config/command_line.h"

namespace corvane::system {

// What the service manager starts and stops. Start must return at once (it
// starts serving on a thread of its own); both are called on the manager's
// control thread.
class Program {
 public:
  virtual ~Program() = default;
  virtual Status<Error> Start() = 0;
  virtual Status<Error> Stop() = 0;
};

// The registration of the service. Texts are UTF-8.
struct ServiceSettings {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::string Executable;
  std::vector<std::string> Arguments;
  // Automatic start at system start-up, delayed until the system has settled.
  bool DelayedAutoStart = true;
  // Linux: the absolute directories the service writes (the saved list's
  // and, with file logging, the logs'), the only ones its unit leaves
  // writable, and the files it reads (the configuration, the certificate).
  std::vector<std::string> WritableDirectories;
  std::vector<std::string> ReadFiles;
  // Linux: the log file, with file logging; empty without.
  std::string LogFile;
};

// The default service name, "corvane".
std::string GetServiceName();

// The settings for these options: the name and display name options when
// given, the running executable, and "-c", `config_file_path`,
// "--run-as-service" as the arguments of the installed service; the
// directories and files from the configuration read.
ServiceSettings MakeServiceSettings(const config::CommandFlags& flags,
                                    const std::string& config_file_path);

// Makes the process-wide service handle over `program`, which must outlive
// it. `config_file_path` is the absolute configuration file path that an
// installed service is started with.
void InitProgramService(Program& program, const config::CommandFlags& flags,
                        const std::string& config_file_path);

// Registers the service and starts it: 206 when it cannot be registered (for
// example when a service of that name exists), 208 when it cannot be started
// (it stays registered).
Status<models::CorvaneError> InstallService();

// Stops the service if it runs, then removes it: 207 "The service does not
// exist" when there is no such service, 209 when the stop fails otherwise
// (nothing is removed), 207 "Unable to uninstall service" when removal fails.
Status<models::CorvaneError> UninstallService();

// Hands control to the service manager until the service is stopped; started
// from a console instead, starts the program, waits for an interrupt or
// termination request and stops it. 205 when it cannot run or when Start or
// Stop of the program fails.
Status<models::CorvaneError> RunService();

}  // namespace corvane::system

#endif  // CORVANE_SERVICES_SYSTEM_SERVICE_H_
