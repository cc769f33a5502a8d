// When to try again: jittered exponential back-off between rounds of tries,
// and when to renew a lease.
#ifndef CORVANE_CLIENT_LIB_BACKOFF_H_
#define CORVANE_CLIENT_LIB_BACKOFF_H_

#include <chrono>
#include <cstdint>
#include <random>

namespace corvane::client_lib {

using Millis = std::chrono::milliseconds;

// Each wait is the current step's half plus a random part of the other half
// ("equal jitter"): clients refused together do not come back together, and
// none comes back at once. The step doubles up to `max`.
class Backoff {
 public:
  Backoff(Millis initial, Millis max, uint64_t seed)
      : initial_(initial), max_(max), step_(initial), random_(seed) {}

  Millis Next();
  void Reset() { step_ = initial_; }

 private:
  Millis initial_;
  Millis max_;
  Millis step_;
  std::mt19937_64 random_;
};

// The wait from a take or renew to the next renew of a lease that lasts
// `lease_seconds`: `percent` of it, or `interval_ms` when shorter (0: no
// bound), and never less than 100 ms.
Millis RenewDelay(int64_t lease_seconds, uint32_t percent,
                  uint32_t interval_ms);

}  // namespace corvane::client_lib

#endif  // CORVANE_CLIENT_LIB_BACKOFF_H_
