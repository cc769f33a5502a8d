#include "services/persistence/save_throttle.h"

#include "common/clock.h"

namespace corvane::persistence {

bool SaveThrottle::Open(int64_t now) const {
  // A clock set back must not hold saves off until it reaches the last
  // save's time again.
  return now < last_save_at_ ||
         clock::SaturatingSub(now, last_save_at_) > interval_;
}

bool SaveThrottle::Changed(int64_t now) {
  if (!Open(now)) {
    trailing_ = true;
    return false;
  }
  Saved(now);
  return true;
}

void SaveThrottle::Saved(int64_t now) {
  last_save_at_ = now;
  trailing_ = false;
}

bool SaveThrottle::TakeTrailing(int64_t now) {
  if (!trailing_ || !Open(now)) return false;
  Saved(now);
  return true;
}

std::optional<int64_t> SaveThrottle::TrailingDueAt() const {
  if (!trailing_) return std::nullopt;
  return clock::SaturatingAdd(last_save_at_,
                              clock::SaturatingAdd(interval_, 1));
}

}  // namespace corvane::persistence
