// Quoting, the unit file and the stop-failure classification (see the header).
#include "services/system/service_registration.h"

#include <cstdio>

namespace corvane::system {
namespace {

constexpr uint32_t kErrorServiceDoesNotExist = 1060;
constexpr uint32_t kErrorServiceNotActive = 1062;
constexpr int kSystemctlNoSuchUnit = 5;

bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

std::string HexEscape(char c) {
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
      out += IsControl(c) ? ' ' : c;
    }
  }
  return out;
}

}  // namespace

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

std::string SystemdUnitText(const ServiceSettings& settings) {
  std::string exec = QuoteSystemdArgument(settings.Executable);
  for (const std::string& arg : settings.Arguments) {
    exec += ' ';
    exec += QuoteSystemdArgument(arg);
  }
  return "# Written by --install; --uninstall stops, disables and removes it.\n"
         "[Unit]\n"
         "Description=" +
         UnitValue(settings.Description) +
         "\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         exec +
         "\n"
         "Restart=on-failure\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

bool IsValidUnitName(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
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

StopFailure ClassifySystemctlStopStatus(int exit_status) {
  return exit_status == kSystemctlNoSuchUnit ? StopFailure::kNotInstalled
                                             : StopFailure::kOther;
}

}  // namespace corvane::system
