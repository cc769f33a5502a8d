// Expiry rule and the process-wide grace period.
#include "models/floating_license.h"

#include <atomic>

#include "common/clock.h"

namespace corvane::models {
namespace {
// Judges lease expiry against a process-wide atomic grace period.
std::atomic<int64_t> grace_period{15};
}  // namespace

int64_t GracePeriod() { return grace_period.load(std::memory_order_relaxed); }
void SetGracePeriod(int64_t seconds) { grace_period.store(seconds); }

bool FloatingLicense::IsExpired(int64_t now) const {
  // The comparison is strict: with ExpiresAt 100 and a grace of 15, the lease is alive at 115 and
  // expired at 116.
  return clock::SaturatingAdd(ExpiresAt, GracePeriod()) < now;
}

bool FloatingLicense::IsExpired() const { return IsExpired(clock::Now()); }

}  // namespace corvane::models
