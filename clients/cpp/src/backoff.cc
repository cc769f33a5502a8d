// Back-off and renew schedule arithmetic.
#include "backoff.h"

#include <algorithm>

namespace corvane::client_lib {

// Works out the jittered wait between rounds and the delay before a renew.
Millis Backoff::Next() {
  const int64_t half = std::max<int64_t>(step_.count() / 2, 1);
  std::uniform_int_distribution<int64_t> jitter(0, half);
  const Millis wait(half + jitter(random_));
  step_ = std::min(max_, step_ * 2);
  return wait;
}

Millis RenewDelay(int64_t lease_seconds, uint32_t percent,
                  uint32_t interval_ms) {
  // The clamp bounds the products that follow: 3600 seconds at 50 percent gives 1800000 ms, and a
  // negative length counts as 0.
  const int64_t length_ms =
      std::clamp<int64_t>(lease_seconds, 0, 1 << 30) * 1000;
  int64_t delay = length_ms * percent / 100;
  if (interval_ms > 0) delay = std::min<int64_t>(delay, interval_ms);
  return Millis(std::max<int64_t>(delay, 100));
}

}  // namespace corvane::client_lib
