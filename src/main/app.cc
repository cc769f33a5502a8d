// Dispatch of the entry point (placeholder until the command line lands).
#include "main/app.h"

#include <cstdio>

#include "constants/version.h"

namespace corvane::app {

int Main(int, char**) {
  std::printf("Floating License Server v%s\n", constants::APP_VERSION);
  return 0;
}

}  // namespace corvane::app
