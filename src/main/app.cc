// The dispatch of the entry point: the first step that applies decides, and
// every way out returns exitCode.
#include "main/app.h"

#include <iostream>
#include <thread>

#include "constants/version.h"
#include "models/corvane_error.h"
#include "models/floating_license.h"
#include "platform/platform.h"
#include "services/config/command_line.h"
#include "services/config/config.h"
#include "services/config/configuration.h"
#include "services/config/token_secret.h"
#include "services/logger/logger.h"
#include "services/system/service.h"

namespace corvane::app {
namespace {

void setupCloseHandler() {
  platform::OnCloseRequest([] {
    logger::LogDebug("Ctrl+C pressed in terminal", "");
    StopSweepAndSave();
    logger::Flush();
    platform::ExitNow(0);
  });
}

void ConfigureLogging(const config::CommandFlags& flags) {
  const config::LoggingConfig& l = config::Config().Logging;
  logger::Configure(l.LogLevel, l.Console.Enabled, l.Console.NoColor,
                    l.File.Enabled, l.File.Directory, l.File.MaxBackups,
                    l.File.MaxSize, flags.RunAsService,
                    config::GetConfigFileDirectory());
}

// The service program object that the service manager starts and stops.
class program : public system::Program {
 public:
  Status<Error> Start() override {
    std::thread([this] { run(); }).detach();
    return {};
  }
  Status<Error> Stop() override {
    if (StopSweepAndSave()) logger::LogInfo("Stopping server ...");
    logger::Flush();
    return {};
  }

 private:
  void run() {
    if (TheApp().server.load() == nullptr) startServer();
  }
};

// Logs a failed service step and answers its code as the exit code.
int ServiceFailed(const char* what, const models::CorvaneError& e) {
  logger::LogError(what, e.Error());
  logger::Flush();
  return e.Code;
}

}  // namespace

App& TheApp() {
  static App* app = new App;  // never destroyed: other threads may still use it
  return *app;
}

bool StopSweepAndSave() {
  App& app = TheApp();
  if (persistence::Sweeper* s = app.sweeper.load()) s->Stop();
  persistence::LeaseStore* store = app.store.load();
  if (store && store->Restored()) store->SaveFloatingLicenses(true);
  return app.server.load() != nullptr;
}

int Main(int argc, char** argv) {
  int exitCode = 0;
  platform::InstallCrashHandler();
  config::setConfigFileDefaults();
  if (auto secret = config::InitAccessTokenSecret(); !secret) {
    logger::PlainLogLine("ERR Unable to prepare the access token secret!",
                         secret.error().message);
    return exitCode = 1;
  }
  setupCloseHandler();
  config::ParseCommandFlags(argc, argv);
  const config::CommandFlags& flags = config::Flags();
  if (flags.Help) {
    config::PrintCommandFlagsHelp();
    return exitCode;
  }
  if (flags.Version) {
    std::cout << "Floating License Server v" << constants::APP_VERSION
              << std::endl;
    return exitCode;
  }
  if (!flags.Config.empty() && !config::SetConfigFilePath(flags.Config)) {
    std::cout << "Invalid config file path!" << std::endl;
    return exitCode = 201;
  }
  if (auto read = config::ReadConfigFile(); !read) {
    return exitCode = read.error().Code;
  }
  ConfigureLogging(flags);
  static program service_program;
  system::InitProgramService(service_program, flags, config::ConfigFilePath());
  if (flags.Uninstall) {
    if (auto r = system::UninstallService(); !r) {
      exitCode =
          ServiceFailed("ERR Unable to uninstall the service!", r.error());
    }
    return exitCode;
  }
  models::SetGracePeriod(config::Config().Server.LeaseDurationGracePeriod);
  if (flags.Start) {
    startServer();
    logger::Flush();
    return exitCode;
  }
  if (flags.Install) {
    if (auto r = system::InstallService(); !r) {
      exitCode = ServiceFailed("ERR Unable to install the service!", r.error());
    }
    return exitCode;
  }
  if (flags.RunAsService) {
    if (auto r = system::RunService(); !r) {
      exitCode = ServiceFailed("ERR Unable to run the service!", r.error());
    }
    logger::Flush();
    return exitCode;
  }
  std::cout << "Try \"" << config::ExecutableBaseName()
            << " --help\" for usage information" << std::endl;
  return exitCode;
}

}  // namespace corvane::app
