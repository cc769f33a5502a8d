// The admin command line: its options, its commands and their help.
#ifndef CORVANE_ADMIN_COMMANDS_H_
#define CORVANE_ADMIN_COMMANDS_H_

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "admin/output.h"

namespace corvane::admin {

// Exit codes: 0 done, 1 the server refused or could not be reached (its
// message on standard error), 2 a usage fault.
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

struct Invocation {
  std::string server;   // --server, else CORVANE_SERVER
  std::string api_key;  // --api-key-file's text, else CORVANE_API_KEY
  std::string ca_file;  // --ca-file
  bool insecure = false;
  Format format = Format::kTable;
  std::string command;
  std::vector<std::string> args;              // positional arguments
  std::map<std::string, std::string> values;  // a command's own options
  std::string self;                           // argv[0]
};

// Runs the command line; the exit code.
int Main(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace corvane::admin

#endif  // CORVANE_ADMIN_COMMANDS_H_
