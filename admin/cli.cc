// The admin command line's parsing, help and dispatch.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "admin/command_table.h"
#include "constants/version.h"

namespace corvane::admin {
namespace {

constexpr std::string_view kDefaultServer = "http://127.0.0.1:8090";

constexpr std::string_view kGlobalHelp =
    "Options for every command:\n"
    "  --server URL          the server, http://HOST:PORT or "
    "https://HOST:PORT\n"
    "                        (else CORVANE_SERVER, else "
    "http://127.0.0.1:8090)\n"
    "  --api-key-file FILE   a file holding the server's auth.apiKey\n"
    "                        (else the key in CORVANE_API_KEY)\n"
    "  --ca-file FILE        certificates to verify an HTTPS server with\n"
    "                        (default: the system's store)\n"
    "  --insecure            accept any HTTPS certificate\n"
    "  --json                the server's JSON answer as it came\n"
    "  --csv                 comma-separated values with a header line\n"
    "  -h, --help            this help, or a command's with the command\n";

const Command* Find(std::string_view name) {
  for (const Command& c : Commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

void PrintUsage(std::ostream& out) {
  out << "corvane-admin " << constants::APP_VERSION
      << ": administers a Corvane server\n\n"
      << "Usage: corvane-admin COMMAND [options...]\n\nCommands:\n";
  for (const Command& c : Commands()) {
    std::string head = std::string(c.name);
    if (!c.arguments.empty()) head += " " + std::string(c.arguments);
    head.resize(std::max<size_t>(head.size() + 2, 36), ' ');
    out << "  " << head << c.summary << '\n';
  }
  out << '\n'
      << kGlobalHelp
      << "\n'corvane-admin COMMAND --help' shows a command's options.\n";
}

void PrintCommandHelp(const Command& c, std::ostream& out) {
  out << "Usage: corvane-admin " << c.name;
  for (const CommandOption& o : c.options) out << " [--" << o.name << " V]";
  if (!c.arguments.empty()) out << ' ' << c.arguments;
  out << "\n\n" << c.summary << ".\n";
  if (!c.options.empty()) out << '\n';
  for (const CommandOption& o : c.options) {
    std::string head = "--" + std::string(o.name) + " V";
    head.resize(std::max<size_t>(head.size() + 2, 22), ' ');
    out << "  " << head << o.help << '\n';
  }
  out << '\n' << kGlobalHelp;
}

// The key file's text without the line end or spaces around it.
std::optional<std::string> ReadKeyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  std::string key = text.str();
  const char* space = " \t\r\n";
  key.erase(0, key.find_first_not_of(space));
  key.erase(key.find_last_not_of(space) + 1);
  return key;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

struct Parsed {
  Invocation inv;
  bool help = false;
  std::string key_file;
};

// Reads one argument at `i` (advancing past a value); false with a message
// on a fault.
bool ParseOne(std::vector<std::string>& args, size_t& i, Parsed& p,
              std::string& fault) {
  std::string a = args[i];
  std::optional<std::string> inline_value;
  if (size_t eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
    inline_value = a.substr(eq + 1);
    a.resize(eq);
  }
  auto value = [&]() -> std::optional<std::string> {
    if (inline_value) return inline_value;
    if (i + 1 >= args.size()) return std::nullopt;
    return args[++i];
  };
  if (a == "-h" || a == "--help") {
    p.help = true;
  } else if (a == "--json" || a == "--csv") {
    p.inv.format = a == "--json" ? Format::kJson : Format::kCsv;
  } else if (a == "--insecure") {
    p.inv.insecure = true;
  } else if (a == "--server" || a == "--api-key-file" || a == "--ca-file") {
    std::optional<std::string> v = value();
    if (!v) return fault = a + " needs a value", false;
    (a == "--server"    ? p.inv.server
     : a == "--ca-file" ? p.inv.ca_file
                        : p.key_file) = *v;
  } else if (a.starts_with("--")) {
    const Command* c = Find(p.inv.command);
    std::string name = a.substr(2);
    bool known =
        c != nullptr &&
        std::any_of(c->options.begin(), c->options.end(),
                    [&](const CommandOption& o) { return o.name == name; });
    if (!known) return fault = "unknown option " + a, false;
    std::optional<std::string> v = value();
    if (!v) return fault = a + " needs a value", false;
    p.inv.values[name] = *v;
  } else if (p.inv.command.empty()) {
    p.inv.command = a;
  } else {
    p.inv.args.push_back(a);
  }
  return true;
}

int Usage(const std::string& fault, std::ostream& err) {
  err << "corvane-admin: " << fault
      << "\nTry 'corvane-admin --help' for the commands.\n";
  return kExitUsage;
}

}  // namespace

int Main(int argc, char** argv, std::ostream& out, std::ostream& err) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Parsed p;
  p.inv.self = argc > 0 ? argv[0] : "corvane-admin";
  for (size_t i = 0; i < args.size(); ++i) {
    // The command comes first among the words, so its options are known.
    if (p.inv.command.empty() && !args[i].starts_with("-")) {
      if (Find(args[i]) == nullptr)
        return Usage("unknown command " + args[i], err);
    }
    std::string fault;
    if (!ParseOne(args, i, p, fault)) return Usage(fault, err);
  }
  const Command* command = Find(p.inv.command);
  if (command == nullptr) {
    if (p.help) return PrintUsage(out), 0;
    return Usage("no command given", err);
  }
  if (p.help) return PrintCommandHelp(*command, out), 0;
  int n = static_cast<int>(p.inv.args.size());
  if (n < command->min_args ||
      (command->max_args >= 0 && n > command->max_args)) {
    return Usage("wrong arguments; usage: corvane-admin " +
                     std::string(command->name) + " " +
                     std::string(command->arguments),
                 err);
  }
  if (p.inv.server.empty()) p.inv.server = Env("CORVANE_SERVER");
  if (p.inv.server.empty()) p.inv.server = kDefaultServer;
  if (!p.key_file.empty()) {
    std::optional<std::string> key = ReadKeyFile(p.key_file);
    if (!key) return Usage("cannot read the key file " + p.key_file, err);
    p.inv.api_key = *key;
  } else {
    p.inv.api_key = Env("CORVANE_API_KEY");
  }
  return command->run(p.inv, out, err);
}

}  // namespace corvane::admin
