// Stand-in until the structured logger lands: structured lines are dropped,
// the plain logger writes to standard error.
#include "services/logger/logger.h"

#include <cstdio>
#include <ctime>

namespace corvane::logger {

std::string getMessage(Parts parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out.push_back(' ');
    out.append(p);
    first = false;
  }
  const char* ws = " \t\r\n\v\f";
  size_t b = out.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  size_t e = out.find_last_not_of(ws);
  return out.substr(b, e - b + 1);
}

void Log(Level, Parts) {}

void PlainLog(Parts parts) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) line.push_back(' ');
    line.append(p);
    first = false;
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace corvane::logger
