// The entry point: the dispatch (the first step that applies decides), the
// last-resort catch, and the process's one exit path.
#include "main/app.h"

#include <exception>
#include <iostream>
#include <thread>

#include "constants/version.h"
#include "http_server/server.h"
#include "main/reload.h"
#include "models/corvane_error.h"
#include "models/floating_license.h"
#include "models/seat_pool.h"
#include "platform/platform.h"
#include "services/config/command_line.h"
#include "services/config/config.h"
#include "services/config/configuration.h"
#include "services/config/token_secret.h"
#include "services/logger/logger.h"
#include "services/policy/policy.h"
#include "services/system/service.h"
#include "services/validator/validator.h"

namespace corvane::app {
namespace {

using models::CodeOf;
using models::ExitReason;

// What every end of the process does first, whichever way it leaves.
int Leaving(int code) {
  logger::Flush();
  return code;
}

// The exit path that Main installs for the ends that cannot return through
// it: the close handler, the service's serving thread, a close request
// nobody listens for.
[[noreturn]] void EndNow(int code) { platform::ExitNow(Leaving(code)); }

void setupCloseHandler() {
  platform::OnCloseRequest([] {
    logger::LogDebug("Ctrl+C pressed in terminal", "");
    StopSweepAndSave();
    platform::EndProcess(CodeOf(ExitReason::kSuccess));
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
  // Main waits in the service manager meanwhile, so a listen failure ends
  // the process from this thread.
  void run() {
    if (TheApp().server.load() != nullptr) return;
    if (auto served = startServer(); !served) {
      platform::EndProcess(served.error().Code);
    }
  }
};

// Logs a failed service step and answers its code as the exit code.
int ServiceFailed(const char* what, const models::CorvaneError& e) {
  logger::LogError(what, e.Error());
  return e.Code;
}

// Writes what the request asks for and answers its code.
int Honour(const models::ExitRequest& request) {
  std::cerr << request.error_text << std::flush;
  std::cout << request.output_text << std::flush;
  return request.code;
}

// The last-resort catch's line: on the structured log once it is set up, on
// the plain logger before.
int Unexpected(const char* what) {
  if (logger::loggingEnabled()) {
    logger::LogError("Unexpected error!", what);
  } else {
    logger::PlainLogLine("ERR Unexpected error!", what);
  }
  return CodeOf(ExitReason::kUnexpected);
}

}  // namespace

App& TheApp() {
  static App* app = new App;  // never destroyed: other threads may still use it
  return *app;
}

bool StopSweepAndSave() {
  App& app = TheApp();
  if (persistence::Sweeper* s = app.sweeper.load()) s->Stop();
  if (usage::UsageHistory* u = app.usage.load()) u->Stop();
  persistence::LeaseStore* store = app.store.load();
  if (store && store->Restored()) store->SaveFloatingLicenses(true);
  return app.server.load() != nullptr;
}

namespace {

// --check-config: the start's read and checks, its lines and exit codes,
// and nothing of the serving (no port, no state directory, no log files).
int CheckConfigOnly() {
  const config::Configuration& c = config::Config();
  for (auto&& lines : {validator::BlockListWarnings(c.Server.BlockedIps),
                       config::TrustedProxyWarnings(c.Proxy.TrustedProxies)}) {
    for (const std::string& line : lines) logger::PlainLogLine(line);
  }
  if (c.Ssl.Enabled) {
    auto tls = http_server::Server::LoadTlsCredentials(
        config::ResolveSslCertificatePath(c.Ssl.CertificateFilePath),
        config::ResolveSslCertificatePath(c.Ssl.CertificateKeyFilePath));
    if (!tls) {
      logger::PlainLogLine(
          "ERR SSL certificate error! Verify certificate and key paths.",
          tls.error().message);
      return models::errors::SslCertificateError().Code;
    }
  }
  std::cout << "Configuration OK: " << config::LoadedConfigFilePath()
            << std::endl;
  return CodeOf(ExitReason::kSuccess);
}

// Compiles the policy for the pools just set; a group that matches nobody
// is most likely a mistake, so it is named.
void SetPolicy() {
  const config::Configuration& config = config::Config();
  if (config.Policy.Groups.empty()) {
    bool rules = false;
    for (const config::SeatPool& p : config.Seats.Pools) rules |= p.HasRules();
    if (!rules) return;  // no policy: takes never look for one
  }
  auto compiled = policy::Policy::Compile(config);
  for (const std::string& name : compiled->EmptyGroups()) {
    logger::LogWarning("Policy group has no entries and matches nobody:", name);
  }
  policy::SetCurrentPolicy(std::move(compiled));
}

// The steps after logging is set up: service operations, serving, the hint.
int DispatchConfigured(const config::CommandFlags& flags) {
  static program service_program;
  system::InitProgramService(service_program, flags, config::ConfigFilePath());
  if (flags.Uninstall) {
    auto r = system::UninstallService();
    return r ? CodeOf(ExitReason::kSuccess)
             : ServiceFailed("ERR Unable to uninstall the service!", r.error());
  }
  models::SetGracePeriod(config::Config().Server.LeaseDurationGracePeriod);
  models::SetSeatPools(SeatPoolsOf(config::Config().Seats));
  SetPolicy();
  if (flags.Start) {
    // The serving threads run on: a listen failure ends the process at once.
    if (auto served = startServer(); !served) {
      platform::EndProcess(served.error().Code);
    }
    return CodeOf(ExitReason::kSuccess);
  }
  if (flags.Install) {
    auto r = system::InstallService();
    return r ? CodeOf(ExitReason::kSuccess)
             : ServiceFailed("ERR Unable to install the service!", r.error());
  }
  if (flags.RunAsService) {
    auto r = system::RunService();
    return r ? CodeOf(ExitReason::kSuccess)
             : ServiceFailed("ERR Unable to run the service!", r.error());
  }
  std::cout << "Try \"" << config::ExecutableBaseName()
            << " --help\" for usage information" << std::endl;
  return CodeOf(ExitReason::kSuccess);
}

// The dispatch: the first step that applies decides, and every way out
// answers the exit code.
int Dispatch(int argc, char** argv) {
  config::setConfigFileDefaults();
  if (auto secret = config::InitAccessTokenSecret(); !secret) {
    logger::PlainLogLine("ERR Unable to prepare the access token secret!",
                         secret.error().message);
    return CodeOf(ExitReason::kTokenSecretUnavailable);
  }
  setupCloseHandler();
  if (auto parsed = config::ParseCommandFlags(argc, argv); !parsed) {
    return Honour(parsed.error());
  }
  const config::CommandFlags& flags = config::Flags();
  if (flags.Help) {
    config::PrintCommandFlagsHelp();
    return CodeOf(ExitReason::kSuccess);
  }
  if (flags.Version) {
    std::cout << "Floating License Server v" << constants::APP_VERSION
              << std::endl;
    return CodeOf(ExitReason::kSuccess);
  }
  if (!flags.Config.empty() && !config::SetConfigFilePath(flags.Config)) {
    std::cout << "Invalid config file path!" << std::endl;
    return CodeOf(ExitReason::kInvalidConfigFilePath);
  }
  if (auto read = config::ReadConfigFile(); !read) return read.error().Code;
  if (flags.CheckConfig) return CheckConfigOnly();
  ConfigureLogging(flags);
  return DispatchConfigured(flags);
}

}  // namespace

int Main(int argc, char** argv) {
  platform::SetExitPath(&EndNow, {CodeOf(ExitReason::kSignalled),
                                  CodeOf(ExitReason::kUnexpected)});
  platform::InstallCrashHandler();
  int exitCode = CodeOf(ExitReason::kSuccess);
  try {
    exitCode = Dispatch(argc, argv);
  } catch (const std::exception& e) {
    // Other threads may be serving and hold any lock: end at once.
    platform::EndProcess(Unexpected(e.what()));
  } catch (...) {
    platform::EndProcess(Unexpected("unknown exception"));
  }
  return Leaving(exitCode);
}

}  // namespace corvane::app
