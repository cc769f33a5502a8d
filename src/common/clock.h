// The one wall clock of the program. Code that needs "now" asks here, so tests
// can set the time instead of sleeping.
#ifndef CORVANE_COMMON_CLOCK_H_
#define CORVANE_COMMON_CLOCK_H_

#include <cstdint>
#include <limits>

namespace corvane::clock {

// Current Unix time in whole seconds (or the fixed time a test set).
int64_t Now();

// Tests only: make Now() answer `unix_seconds` until ResetForTesting().
void SetForTesting(int64_t unix_seconds);
void AdvanceForTesting(int64_t seconds);
void ResetForTesting();

// Saturating arithmetic for instants plus durations: no signed overflow.
inline int64_t SaturatingAdd(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) {
    return std::numeric_limits<int64_t>::max();
  }
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) {
    return std::numeric_limits<int64_t>::min();
  }
  return a + b;
}

inline int64_t SaturatingSub(int64_t a, int64_t b) {
  if (b == std::numeric_limits<int64_t>::min()) {
    return a >= 0 ? std::numeric_limits<int64_t>::max() : a - b;
  }
  return SaturatingAdd(a, -b);
}

}  // namespace corvane::clock

#endif  // CORVANE_COMMON_CLOCK_H_
