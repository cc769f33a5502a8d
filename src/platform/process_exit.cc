// The platform end of the process's exit path: the function main installs,
// which every early end of the process goes through.
#include <atomic>

#include "platform/platform.h"

namespace corvane::platform {
namespace {

std::atomic<ExitPath> exit_path{nullptr};

}  // namespace

void SetExitPath(ExitPath path) { exit_path.store(path); }

void EndProcess(int code) {
  if (ExitPath path = exit_path.load()) path(code);
  ExitNow(code);  // none installed (a test binary), or it returned
}

}  // namespace corvane::platform
