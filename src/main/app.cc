// The dispatch of the entry point: the first step that applies decides.
#include "main/app.h"

#include <iostream>

#include "constants/version.h"
#include "platform/platform.h"
#include "services/config/command_line.h"
#include "services/logger/logger.h"

namespace corvane::app {
namespace {

void setupCloseHandler() {
  platform::OnCloseRequest([] {
    logger::LogDebug("Ctrl+C pressed in terminal", "");
    platform::ExitNow(0);
  });
}

}  // namespace

int Main(int argc, char** argv) {
  int exitCode = 0;  // every way out of here returns it
  platform::InstallCrashHandler();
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
  // Configuration, logging, service and serving steps land with their issues.
  std::cout << "Try \"" << config::ExecutableBaseName()
            << " --help\" for usage information" << std::endl;
  return exitCode;
}

}  // namespace corvane::app
