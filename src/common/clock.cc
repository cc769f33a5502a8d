// Wall clock with a test override.
#include "common/clock.h"

#include <atomic>
#include <chrono>

namespace corvane::clock {
namespace {
// While this is false, Now() reads the system clock and ignores fixed_now.
std::atomic<bool> fixed{false};
std::atomic<int64_t> fixed_now{0};
}  // namespace

int64_t Now() {
  if (fixed.load(std::memory_order_relaxed)) {
    return fixed_now.load(std::memory_order_relaxed);
  }
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SetForTesting(int64_t unix_seconds) {
  fixed_now.store(unix_seconds);
  fixed.store(true);
}

// Shifts only the fixed instant, so Now() shows no change unless SetForTesting is in force; a
// negative argument moves it back.
void AdvanceForTesting(int64_t seconds) { fixed_now.fetch_add(seconds); }

void ResetForTesting() { fixed.store(false); }

}  // namespace corvane::clock
