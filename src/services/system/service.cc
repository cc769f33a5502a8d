// The service operations of the entry point over the platform's service
// manager: the settings, the process-wide handle and the error codes.
#include "services/system/service.h"

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "common/path_text.h"
#include "platform/platform.h"
#include "services/config/config.h"
#include "services/config/configuration.h"
#include "services/logger/logger.h"
#include "services/system/service_manager.h"

namespace corvane::system {
namespace {

namespace errors = models::errors;

// Created on first use and returned by reference, so callers can both read and replace the
// manager. It is null until InitProgramService() or the testing setter fills it, and the
// operations below answer a null with their own error.
std::unique_ptr<ServiceManager>& Handle() {
  static std::unique_ptr<ServiceManager> handle;
  return handle;
}

// The code documents the outcome; this line keeps the system's reason.
void LogReason(const ManagerError& error) {
  logger::LogWarning("Service manager:", error.message,
                     "(" + std::to_string(error.code) + ")");
}

// A configured directory as the server resolves it: absolute as given,
// relative from the configuration file's directory, empty meaning that one.
std::string DirectoryFromConfig(const std::string& set,
                                const std::string& config_file_path) {
  const std::filesystem::path base =
      path_text::Utf8ToPath(config_file_path).parent_path();
  if (set.empty()) return path_text::PathToUtf8(base);
  const std::filesystem::path given = path_text::Utf8ToPath(set);
  // The joining is purely textual, so the directory need not exist yet: "../logs" with a
  // configuration file in /etc/corvane gives /etc/logs. An absolute path is kept without
  // normalizing.
  return path_text::PathToUtf8(
      given.is_absolute() ? given : (base / given).lexically_normal());
}

}  // namespace

std::string GetServiceName() { return "corvane"; }

// Gathers what the service manager needs to register the server: names from the flags or the
// defaults, the command line, and the directories and files the server uses. The latter come from
// the process-wide configuration as it stands at the call, so a configuration set later is not
// reflected.
ServiceSettings MakeServiceSettings(const config::CommandFlags& flags,
                                    const std::string& config_file_path) {
  ServiceSettings s;
  s.Name = flags.ServiceName.empty() ? GetServiceName() : flags.ServiceName;
  s.DisplayName =
      flags.ServiceDisplayName.empty() ? "Corvane" : flags.ServiceDisplayName;
  s.Description = "Floating License Server";
  s.Executable = path_text::PathToUtf8(platform::ExecutablePath());
  // The service is started with the same configuration file that the directories below are
  // resolved against.
  s.Arguments = {"-c", config_file_path, "--run-as-service"};
  s.DelayedAutoStart = true;
  const config::Configuration& c = config::Config();
  // Added unconditionally and first: the log directory is compared with front() further down,
  // which needs this entry to exist.
  s.WritableDirectories.push_back(
      DirectoryFromConfig(c.Persistence.Directory, config_file_path));
  if (c.Logging.File.Enabled) {
    std::string logs =
        DirectoryFromConfig(c.Logging.File.Directory, config_file_path);
    // Built before `logs` may be moved into the list below.
    s.LogFile = path_text::PathToUtf8(path_text::Utf8ToPath(logs) /
                                      logger::kLogFileName);
    // Listed once when both resolve to the same text, for example when both settings are empty and
    // mean the configuration file's directory.
    if (logs != s.WritableDirectories.front())
      s.WritableDirectories.push_back(std::move(logs));
  }
  s.ReadFiles.push_back(config_file_path);
  if (c.Ssl.Enabled) {
    s.ReadFiles.push_back(
        config::ResolveSslCertificatePath(c.Ssl.CertificateFilePath));
    s.ReadFiles.push_back(
        config::ResolveSslCertificatePath(c.Ssl.CertificateKeyFilePath));
  }
  return s;
}

// Has to run before the install, uninstall and run operations, which otherwise find no manager. A
// second call replaces the manager and destroys the previous one.
void InitProgramService(Program& program, const config::CommandFlags& flags,
                        const std::string& config_file_path) {
  Handle() =
      MakeServiceManager(program, MakeServiceSettings(flags, config_file_path));
}

void SetServiceManagerForTesting(std::unique_ptr<ServiceManager> manager) {
  Handle() = std::move(manager);
}

// Installs and then starts, each step with its own error code. When only the start fails, the
// service stays installed and UnableToStartService tells the caller so.
Status<models::CorvaneError> InstallService() {
  ServiceManager* manager = Handle().get();
  if (manager == nullptr) return errors::UnableToInstallService();
  if (auto s = manager->Install(); !s) {
    LogReason(s.error());
    return errors::UnableToInstallService();
  }
  logger::LogInfo("Floating license server has been successfully installed.");
  if (auto s = manager->Start(); !s) {
    LogReason(s.error());
    return errors::UnableToStartService();
  }
  logger::LogInfo("Floating license server has started successfully.");
  return {};
}

// Stops the service before removing it, and the kind of stop failure decides whether removal is
// still attempted.
Status<models::CorvaneError> UninstallService() {
  ServiceManager* manager = Handle().get();
  if (manager == nullptr) return errors::UnableToUninstallService();
  if (auto s = manager->Stop(); !s) {
    // Only kNotRunning leaves the switch and reaches the removal. A service that is not installed
    // has its own error code, so nothing is logged for it; any other failure logs the system's
    // reason and ends here with the service still registered.
    switch (s.error().stop_failure) {
      case StopFailure::kNotInstalled:
        return errors::ServiceDoesNotExist();
      case StopFailure::kNotRunning:
        break;  // installed but stopped: go on to removal
      case StopFailure::kOther:
        LogReason(s.error());
        return errors::UnableToStopService();
    }
  }
  if (auto s = manager->Uninstall(); !s) {
    LogReason(s.error());
    return errors::UnableToUninstallService();
  }
  logger::LogInfo("Floating license server has been successfully uninstalled.");
  return {};
}

Status<models::CorvaneError> RunService() {
  ServiceManager* manager = Handle().get();
  if (manager == nullptr) return errors::UnableToRunService();
  if (auto s = manager->Run(); !s) {
    LogReason(s.error());
    return errors::UnableToRunService();
  }
  return {};
}

// Runs the program without a service manager: starts it, blocks until the platform reports a close
// request, then stops it. A failed start returns at once, with neither the wait nor Stop(). Errors
// carry code 0 because they come from the program and have no service manager code.
Status<ManagerError> RunUntilCloseRequest(Program& program) {
  if (auto s = program.Start(); !s) return ManagerError{0, s.error().message};
  platform::WaitForCloseRequest();
  if (auto s = program.Stop(); !s) return ManagerError{0, s.error().message};
  return {};
}

}  // namespace corvane::system
