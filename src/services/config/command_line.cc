// A small GNU-style option parser of our own: long and short forms, combined
// boolean shorts, "=true"/"=false", attached short values, "--" to end the
// options, non-options ignored, and a help listing in definition order.
#include "services/config/command_line.h"

#include <iostream>

#include "platform/platform.h"

namespace corvane::config {
namespace {

// Turns an argument list into a CommandFlags record by looking each option up in one static table,
// and prints the help from the same table. ParseCommandFlags drops the program name and passes the
// rest to ParseArguments, which sends each option to ParseLong or ParseShorts with the index by
// reference, so that either can consume the next argument as a value. Values go straight into the
// record and the first fault ends the parse, so options before the fault stay set. A row must set
// exactly one of its two member pointers: the parser tests the boolean one and otherwise uses the
// text one unchecked.
struct Option {
  const char* long_name;
  char short_name;   // 0: none
  const char* help;  // nullptr: hidden
  bool CommandFlags::*boolean;
  std::string CommandFlags::*text;
};

// Definition order: also the order of the help listing.
const Option kOptions[] = {
    {"start", 's', "Starts the server in the terminal", &CommandFlags::Start,
     nullptr},
    {"install", 'i',
     "Installs the server as a service to run at the system startup",
     &CommandFlags::Install, nullptr},
    {"uninstall", 'u', "Stops the server and uninstalls it from the system",
     &CommandFlags::Uninstall, nullptr},
    {"help", 'h', "Display usage", &CommandFlags::Help, nullptr},
    {"version", 'v', "Display server version", &CommandFlags::Version, nullptr},
    {"run-as-service", 0, nullptr, &CommandFlags::RunAsService, nullptr},
    // Not in the listing, which stays as it always was; the README and the
    // manual page describe it.
    {"check-config", 't', nullptr, &CommandFlags::CheckConfig, nullptr},
    {"config", 'c', "Path of the config file", nullptr, &CommandFlags::Config},
    {"service-name", 0,
     "Name to be used when installing the server as a service", nullptr,
     &CommandFlags::ServiceName},
    {"service-display-name", 0,
     "Name to be displayed in services (Windows only)", nullptr,
     &CommandFlags::ServiceDisplayName},
};

// Exact and case-sensitive: "--conf" or "--Config" does not find "config". Null tells ParseLong to
// report an unknown flag.
const Option* FindLong(std::string_view name) {
  for (const Option& o : kOptions) {
    if (name == o.long_name) return &o;
  }
  return nullptr;
}

const Option* FindShort(char c) {
  for (const Option& o : kOptions) {
    // The test for 0 keeps a NUL character in an argument from matching the rows without a short
    // form.
    if (o.short_name != 0 && o.short_name == c) return &o;
  }
  return nullptr;
}

std::string FlagName(const Option& o) {
  std::string name = "--" + std::string(o.long_name);
  if (o.short_name != 0)
    name = "-" + std::string(1, o.short_name) + ", " + name;
  return name;
}

// Accepts just these spellings; "yes", "tRue" and the empty text of "--start=" are errors.
Result<bool> ParseBool(std::string_view v) {
  for (auto t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return true;
  for (auto f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return false;
  return Error{"invalid syntax"};
}

// The option must be a boolean one. On a bad value the field keeps what it had.
Status<Error> SetBool(const Option& o, std::string_view value,
                      CommandFlags& flags) {
  Result<bool> b = ParseBool(value);
  if (!b) {
    return Error{"invalid argument \"" + std::string(value) + "\" for \"" +
                 FlagName(o) + "\" flag: " + b.error().message};
  }
  flags.*o.boolean = *b;
  return {};
}

// One "--name[=value]" argument; may take the next argument as its value.
Status<Error> ParseLong(const std::vector<std::string>& args, size_t& i,
                        CommandFlags& flags) {
  std::string_view body = std::string_view(args[i]).substr(2);
  // "---x" leaves "-x" and "--=v" leaves "=v"; both are refused before any lookup.
  if (body.empty() || body[0] == '-' || body[0] == '=') {
    return Error{"bad flag syntax: " + args[i]};
  }
  size_t eq = body.find('=');
  // Without '=' eq is npos, and substr then takes the whole body as the name.
  std::string_view name = body.substr(0, eq);
  const Option* o = FindLong(name);
  if (!o) return Error{"unknown flag: --" + std::string(name)};
  if (o->boolean) {
    // A boolean never takes the next argument: "--start false" sets Start, and "false" is then
    // skipped as a non-option.
    if (eq == std::string_view::npos) {
      flags.*o->boolean = true;
      return {};
    }
    return SetBool(*o, body.substr(eq + 1), flags);
  }
  // Only the first '=' splits, so "--config=a=b" stores "a=b". "--config=" stores an empty text,
  // the same as the field's default.
  if (eq != std::string_view::npos) {
    flags.*o->text = std::string(body.substr(eq + 1));
  } else if (i + 1 < args.size()) {
    // The next argument is taken whatever it looks like: "--config --start" stores "--start".
    // Advancing i keeps the caller's loop from reading it again.
    flags.*o->text = args[++i];
  } else {
    return Error{"flag needs an argument: --" + std::string(name)};
  }
  return {};
}

// One "-abc" argument: booleans may be combined; a value-taking short
// consumes the rest of the argument or the next one.
Status<Error> ParseShorts(const std::vector<std::string>& args, size_t& i,
                          CommandFlags& flags) {
  std::string_view arg = args[i];
  std::string_view shorts = arg.substr(1);
  // The caller passes arguments of two characters or more, so shorts[0] exists.
  if (shorts[0] == '=') return Error{"bad flag syntax: " + args[i]};
  for (size_t k = 0; k < shorts.size(); ++k) {
    char c = shorts[k];
    const Option* o = FindShort(c);
    if (!o) {
      return Error{"unknown shorthand flag: '" + std::string(1, c) + "' in " +
                   std::string(arg)};
    }
    std::string_view rest = shorts.substr(k + 1);
    if (o->boolean) {
      // An '=' ends the group: "-si=false" sets Start, then clears Install.
      if (!rest.empty() && rest[0] == '=')
        return SetBool(*o, rest.substr(1), flags);
      flags.*o->boolean = true;
      continue;
    }
    if (!rest.empty()) {
      // One leading '=' is dropped, so "-ca.yml" and "-c=a.yml" both store "a.yml".
      flags.*o->text = std::string(rest[0] == '=' ? rest.substr(1) : rest);
    } else if (i + 1 < args.size()) {
      flags.*o->text = args[++i];
    } else {
      return Error{"flag needs an argument: '" + std::string(1, c) + "' in " +
                   std::string(arg)};
    }
    return {};
  }
  return {};
}

}  // namespace

CommandFlags& Flags() {
  static CommandFlags flags;
  return flags;
}

// The record is not reset first: options are laid over what it holds, and the last of several
// occurrences wins.
Status<Error> ParseArguments(const std::vector<std::string>& args,
                             CommandFlags& flags) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    // Also skips an empty argument and a lone "-", which makes reading a[1] below valid.
    if (a.size() < 2 || a[0] != '-') continue;  // not an option: ignored
    Status<Error> s =
        a[1] == '-' ? ParseLong(args, i, flags) : ParseShorts(args, i, flags);
    if (!s) return s;
  }
  return {};
}

std::string ExecutableBaseName() {
  return platform::ExecutablePath().filename().string();
}

Status<models::ExitRequest> ParseCommandFlags(int argc, char** argv) {
  return ParseCommandFlags(platform::Utf8Arguments(argc, argv));
}

// Takes its own copy because it erases the first element; an empty list is accepted and parses
// nothing.
Status<models::ExitRequest> ParseCommandFlags(std::vector<std::string> args) {
  if (!args.empty()) args.erase(args.begin());  // the program name
  Status<Error> s = ParseArguments(args, Flags());
  if (s) return {};
  return models::ExitRequest{
      models::CodeOf(models::ExitReason::kCommandLineFault),
      s.error().message + "\n",
      "Try '" + ExecutableBaseName() + " --help' for usage information\n"};
}

void PrintCommandFlagsHelp(std::ostream& out, std::ostream& err) {
  out << "Usage: " << ExecutableBaseName() << " [options...]\n" << std::flush;
  std::vector<std::pair<std::string, const char*>> lines;
  // The padding depends on the widest column, so the rows are collected first and written in a
  // second pass.
  size_t widest = 0;
  for (const Option& o : kOptions) {
    if (!o.help) continue;
    // Both forms are eight characters wide, which lines up the long names with and without a short
    // form.
    std::string column = o.short_name != 0
                             ? "  -" + std::string(1, o.short_name) + ", --"
                             : std::string("      --");
    column += o.long_name;
    if (o.text) column += " string";
    widest = std::max(widest, column.size());
    lines.emplace_back(std::move(column), o.help);
  }
  for (auto& [column, help] : lines) {
    // Three spaces follow the widest column: "      --service-display-name string" has 35
    // characters, so the help texts start at index 38.
    err << column << std::string(widest + 3 - column.size(), ' ') << help
        << '\n';
  }
  err << std::flush;
}

void PrintCommandFlagsHelp() { PrintCommandFlagsHelp(std::cout, std::cerr); }

}  // namespace corvane::config
