// The commands of the admin command line, as a table that the parser, the
// help and the dispatch share.
#ifndef CORVANE_ADMIN_COMMAND_TABLE_H_
#define CORVANE_ADMIN_COMMAND_TABLE_H_

#include <ostream>
#include <span>
#include <string_view>
#include <vector>

#include "admin/commands.h"

namespace corvane::admin {

struct CommandOption {
  std::string_view name;  // without the leading "--"
  std::string_view help;
};

struct Command {
  std::string_view name;
  std::string_view arguments;  // for the usage line, such as "ID..."
  std::string_view summary;
  std::vector<CommandOption> options;
  int min_args;
  int max_args;  // -1: any number
  int (*run)(const Invocation&, std::ostream& out, std::ostream& err);
};

std::span<const Command> Commands();

}  // namespace corvane::admin

#endif  // CORVANE_ADMIN_COMMAND_TABLE_H_
