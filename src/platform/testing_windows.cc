// Windows side of the tests' platform services.
#include <stdlib.h>
#include <time.h>

#include "platform/testing.h"

namespace corvane::platform::testing {

void SetEnvironmentVariable(const char* name, const char* value) {
  // An empty value removes the variable.
  _putenv_s(name, value ? value : "");
}

void ReloadTimeZone() { _tzset(); }

bool TimeZoneRulesInTz() { return false; }

bool MakeNamedPipe(const std::filesystem::path&) { return false; }

std::optional<std::string> RunWhereFilesCanBeUnreadable(
    const std::function<std::string()>&) {
  return std::nullopt;
}

int SetFileCreationMask(int) { return -1; }

FileSizeLimit::FileSizeLimit(uint64_t) {}
FileSizeLimit::~FileSizeLimit() {}

}  // namespace corvane::platform::testing
