// The platform end of the process's exit path: the function main installs,
// which every early end of the process goes through.
#include <atomic>

#include "platform/close_requests.h"
#include "platform/platform.h"

namespace corvane::platform {
namespace {

std::atomic<ExitPath> exit_path{nullptr};
std::atomic<int> signalled_code{0};
std::atomic<int> crashed_code{0};

}  // namespace

void SetExitPath(ExitPath path, OwnExitCodes codes) {
  signalled_code.store(codes.signalled);
  crashed_code.store(codes.crashed);
  exit_path.store(path);
}

OwnExitCodes InstalledExitCodes() {
  return {signalled_code.load(), crashed_code.load()};
}

void EndProcess(int code) {
  if (ExitPath path = exit_path.load()) path(code);
  ExitNow(code);  // none installed (a test binary), or it returned
}

}  // namespace corvane::platform
