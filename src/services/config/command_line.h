// Command-line options: the CommandFlags record, the GNU-style parser and the
// help listing.
#ifndef CORVANE_SERVICES_CONFIG_COMMAND_LINE_H_
#define CORVANE_SERVICES_CONFIG_COMMAND_LINE_H_

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common/result.h"
#include "models/exit_code.h"

namespace corvane::config {

struct CommandFlags {
  bool Start = false;
  bool Install = false;
  bool Uninstall = false;
  bool Help = false;
  bool Version = false;
  bool RunAsService = false;
  bool CheckConfig = false;
  std::string Config;
  std::string ServiceName;
  std::string ServiceDisplayName;
};

// The process-wide record filled by ParseCommandFlags.
CommandFlags& Flags();

// Parses `args` (the arguments after the program name) into `flags`. On a
// fault answers the parser's one-line description of it.
Status<Error> ParseArguments(const std::vector<std::string>& args,
                             CommandFlags& flags);

// Parses the process arguments into Flags(). On a fault answers the request
// to end the process with exit code 1 once the parser's description is
// written on standard error and the usage-error line on standard output.
Status<models::ExitRequest> ParseCommandFlags(int argc, char** argv);
// The same over `args` as UTF-8 texts, the program name first.
Status<models::ExitRequest> ParseCommandFlags(std::vector<std::string> args);

// "Usage: <name> [options...]" on `out`, the option listing on `err`.
void PrintCommandFlagsHelp(std::ostream& out, std::ostream& err);
void PrintCommandFlagsHelp();

// Base name of the running executable, as the help and hint lines show it.
std::string ExecutableBaseName();

}  // namespace corvane::config

#endif  // CORVANE_SERVICES_CONFIG_COMMAND_LINE_H_
