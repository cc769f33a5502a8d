// The operating system's service manager behind one small interface, with one
// implementation per platform: service_manager_windows.cc (Service Control
// Manager) and service_manager_posix.cc (systemd).
#ifndef CORVANE_SERVICES_SYSTEM_SERVICE_MANAGER_H_
#define CORVANE_SERVICES_SYSTEM_SERVICE_MANAGER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"
#include "services/system/service.h"

namespace corvane::system {

// Why a stop failed, decided from the system's error number (never from its
// message text, which depends on the system's language).
enum class StopFailure { kNotInstalled, kNotRunning, kOther };

// A failed service-manager call: the system's error number (Windows) or
// systemctl's exit status (Linux), the system's text, and for a stop its
// classification.
struct ManagerError {
  int64_t code = 0;
  std::string message;
  StopFailure stop_failure = StopFailure::kOther;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Registers the service; fails if a service of that name exists.
  virtual Status<ManagerError> Install() = 0;
  // Asks the system to start the registered service.
  virtual Status<ManagerError> Start() = 0;
  // Asks the running service to stop and waits until it has stopped.
  virtual Status<ManagerError> Stop() = 0;
  // Removes the registration; fails if there is none.
  virtual Status<ManagerError> Uninstall() = 0;
  // Runs the program as the service until it is stopped.
  virtual Status<ManagerError> Run() = 0;
};

// The platform's manager for `settings`, driving `program`.
std::unique_ptr<ServiceManager> MakeServiceManager(Program& program,
                                                   ServiceSettings settings);

// Outside a service manager (a console, or systemd's foreground process):
// starts the program, waits for the first interrupt or termination request,
// stops the program.
Status<ManagerError> RunUntilCloseRequest(Program& program);

// Tests: replaces the process-wide handle that InitProgramService makes.
void SetServiceManagerForTesting(std::unique_ptr<ServiceManager> manager);

}  // namespace corvane::system

#endif  // CORVANE_SERVICES_SYSTEM_SERVICE_MANAGER_H_
