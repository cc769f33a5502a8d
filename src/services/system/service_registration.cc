// Quoting, the unit file and the stop-failure classification (see the header).
#include "services/system/service_registration.h"

#include <cstdio>

namespace corvane::system {
namespace {

// Win32 error numbers written out, as this file does not include windows.h and is also used by the
// Linux side.
constexpr uint32_t kErrorServiceDoesNotExist = 1060;
constexpr uint32_t kErrorServiceNotActive = 1062;
constexpr int kSystemctlNoSuchUnit = 5;

bool IsControl(char c) {
  // Without the cast, bytes of UTF-8 sequences would be negative where char is signed and count as
  // control characters.
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

std::string HexEscape(char c) {
  // Backslash, "x", two digits and the terminating null make five; the unsigned cast keeps the
  // number to two digits.
  char buf[5];
  std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
  return buf;
}

// A unit-file value on one line with "%" not read as a specifier.
std::string UnitValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%') {
      out += "%%";
    } else {
      // A line break would end the value and let the rest be read as another directive; as a space
      // it stays in the value.
      out += IsControl(c) ? ' ' : c;
    }
  }
  return out;
}

}  // namespace

// Quotes so that the usual Windows argument parsing gives back the same text. An empty argument
// needs quotes too, or it would vanish from the command line.
std::string QuoteWindowsArgument(std::string_view arg) {
  if (!arg.empty() &&
      arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  // Backslashes are literal unless they precede a quote, where each one
  // must be doubled and the quote escaped.
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Twice the pending backslashes plus one to escape the quote: one backslash before a quote
      // becomes three.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    out += c;
    backslashes = 0;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string WindowsCommandLine(const std::string& executable,
                               const std::vector<std::string>& arguments) {
  // The program name is read up to the closing quote, backslashes literal;
  // Windows paths cannot hold a quote.
  std::string line = "\"" + executable + "\"";
  for (const std::string& arg : arguments) {
    line += ' ';
    line += QuoteWindowsArgument(arg);
  }
  return line;
}

// Always quotes, so spaces need no check. Percent and dollar signs are doubled against specifier
// and variable expansion: 50%$x becomes "50%%$$x", and a tab becomes \x09.
std::string QuoteSystemdArgument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        out += IsControl(c) ? HexEscape(c) : std::string(1, c);
    }
  }
  out += '"';
  return out;
}

// Compares text only and expects absolute paths. Trailing slashes of `dir` are dropped first, but
// a lone "/" is kept.
bool PathIsUnder(std::string_view path, std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (path.substr(0, dir.size()) != dir) return false;
  // The character after the prefix must be a slash: /home/a is under /home, /homework is not. The
  // root needs its own case because its slash is already part of the prefix.
  return path.size() == dir.size() || dir == "/" || path[dir.size()] == '/';
}

// Decides how much the unit can hide: a path below a home or temporary directory that the service
// must reach switches off the matching full protection in SystemdUnitText.
UnitSandbox MakeUnitSandbox(const ServiceSettings& settings, std::string user,
                            std::string group) {
  UnitSandbox box;
  box.User = std::move(user);
  box.Group = std::move(group);
  box.WritablePaths = settings.WritableDirectories;
  std::vector<std::string> paths = settings.WritableDirectories;
  paths.insert(paths.end(), settings.ReadFiles.begin(),
               settings.ReadFiles.end());
  // The executable counts as well: a program installed below /home could not be started with the
  // homes hidden.
  paths.push_back(settings.Executable);
  for (const std::string& p : paths) {
    for (const char* home : {"/home", "/root", "/run/user"})
      if (PathIsUnder(p, home)) box.SeesHomes = true;
    for (const char* tmp : {"/tmp", "/var/tmp"})
      if (PathIsUnder(p, tmp)) box.SeesSystemTmp = true;
  }
  return box;
}

// Picks the one account that fits the directories, or explains the conflict. The first directory
// with a non-root owner sets the candidate, and the rest must agree with it.
Result<uint32_t, std::string> ServiceAccountFor(
    const std::vector<OwnedDirectory>& directories) {
  // Root's directories inside an account's are decided by the account.
  auto owner = [](const OwnedDirectory& d) {
    // A root-owned directory whose parent belongs to id 1000 counts as 1000; one whose parent is
    // root's too counts as root's.
    return d.Owner == 0 ? d.ParentOwner : d.Owner;
  };
  for (const OwnedDirectory& d : directories) {
    if (owner(d) != 0) {
      // Starts again from the first directory, so root's directories skipped by the outer loop are
      // compared as well. A pair of effective owners 0 and 1000 is therefore refused.
      for (const OwnedDirectory& other : directories) {
        if (other.Owner != owner(d) && owner(other) != owner(d)) {
          return "the directories " + d.Path + " and " + other.Path +
                 " belong to different accounts";
        }
      }
      return owner(d);
    }
  }
  // Reached when each directory counts as root's, or when there are none.
  return 0u;
}

std::string SystemdUnitText(const ServiceSettings& settings,
                            const UnitSandbox& sandbox) {
  std::string exec = QuoteSystemdArgument(settings.Executable);
  // The same command with --check-config in place of --run-as-service:
  // a file that fails the start's checks is refused before a start or a
  // reload does anything.
  std::string check = exec;
  for (const std::string& arg : settings.Arguments) {
    exec += ' ';
    exec += QuoteSystemdArgument(arg);
    check += ' ';
    check += QuoteSystemdArgument(arg == "--run-as-service" ? "--check-config"
                                                            : arg);
  }
  std::string account;
  if (!sandbox.User.empty()) {
    account = "User=" + UnitValue(sandbox.User) + "\n";
    if (!sandbox.Group.empty())
      account += "Group=" + UnitValue(sandbox.Group) + "\n";
  }
  std::string writable;
  for (const std::string& dir : sandbox.WritablePaths) {
    writable += writable.empty() ? "ReadWritePaths=" : " ";
    writable += QuoteSystemdArgument(dir);
  }
  if (!writable.empty()) writable += '\n';
  return "# Written by --install; --uninstall stops, disables and removes it.\n"
         "[Unit]\n"
         "Description=" +
         UnitValue(settings.Description) +
         "\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n" +
         account + "ExecStartPre=" + check + "\nExecStart=" + exec +
         "\nExecReload=" + check +
         "\nExecReload=/bin/kill -HUP $MAINPID\n"
         "Restart=on-failure\n"
         "LimitNOFILE=300000\n"
         // Huge pages for the heap, grown 64 MiB at a time: a restart fills
         // a few hundred megabytes at once, and on small pages and small
         // steps their first touches cost more than the restore itself.
         "Environment=GLIBC_TUNABLES=glibc.malloc.hugetlb=1:glibc.malloc.top_"
         "pad=67108864\n"
         "UMask=0027\n"
         // A network service that writes nothing but its state and logs.
         "NoNewPrivileges=yes\n"
         "CapabilityBoundingSet=\n"
         "AmbientCapabilities=\n"
         "ProtectSystem=strict\n" +
         writable + "ProtectHome=" + (sandbox.SeesHomes ? "read-only" : "yes") +
         "\n" + (sandbox.SeesSystemTmp ? "" : "PrivateTmp=yes\n") +
         "PrivateDevices=yes\n"
         "PrivateMounts=yes\n"
         "PrivateUsers=yes\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectControlGroups=yes\n"
         "ProtectClock=yes\n"
         "ProtectHostname=yes\n"
         "ProtectProc=invisible\n"
         "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
         "RestrictNamespaces=yes\n"
         "RestrictRealtime=yes\n"
         "RestrictSUIDSGID=yes\n"
         "LockPersonality=yes\n"
         "MemoryDenyWriteExecute=yes\n"
         "RemoveIPC=yes\n"
         "KeyringMode=private\n"
         "SystemCallArchitectures=native\n"
         "SystemCallFilter=@system-service\n"
         "SystemCallFilter=~@privileged\n"
         "SystemCallErrorNumber=EPERM\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

// The name becomes a file name in the unit directory and an argument of systemctl. Without slashes
// it cannot point to another directory.
bool IsValidUnitName(std::string_view name) {
  // With ".service" added, 200 characters make 208, within the usual limit of 255 for a file name.
  if (name.empty() || name.size() > 200) return false;
  // A leading dash would look like an option; a leading dot would make a hidden file.
  if (name.front() == '-' || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                    c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

StopFailure ClassifyWindowsStopError(uint32_t error) {
  switch (error) {
    case kErrorServiceDoesNotExist:
      return StopFailure::kNotInstalled;
    case kErrorServiceNotActive:
      return StopFailure::kNotRunning;
    default:
      return StopFailure::kOther;
  }
}

// Has no case for kNotRunning, because systemctl stop succeeds with status 0 on a unit that is
// loaded but inactive.
StopFailure ClassifySystemctlStopStatus(int exit_status) {
  return exit_status == kSystemctlNoSuchUnit ? StopFailure::kNotInstalled
                                             : StopFailure::kOther;
}

}  // namespace corvane::system
