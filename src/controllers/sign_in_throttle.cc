// The sign-in throttle's table: one record per address that has failed
// lately, kept in the order of its last failure so that stale and excess
// records leave from the front.
#include "controllers/sign_in_throttle.h"

#include <algorithm>

namespace corvane::controllers {

std::chrono::milliseconds SignInThrottle::DelayFor(std::string_view address,
                                                   int64_t now) {
  std::lock_guard lock(mu_);
  auto it = index_.find(address);
  if (it == index_.end()) return {};
  const Record& r = *it->second;
  if (r.failures < kFreeFailures || now - r.last_failure >= kWindowSeconds) {
    return {};
  }
  // 1 s doubled for each failure past the free ones; 32 s is past the cap.
  const uint32_t doublings = std::min<uint32_t>(r.failures - kFreeFailures, 5);
  return std::min(kFirstDelay * (int64_t{1} << doublings), kLongestDelay);
}

void SignInThrottle::Failed(std::string_view address, int64_t now) {
  std::lock_guard lock(mu_);
  ForgetStale(now);
  auto it = index_.find(address);
  if (it == index_.end()) {
    if (capacity_ == 0) return;
    if (index_.size() >= capacity_) {
      index_.erase(by_last_failure_.front().address);
      by_last_failure_.pop_front();
    }
    by_last_failure_.push_back({std::string(address), now, now, 0});
    auto last = std::prev(by_last_failure_.end());
    it = index_.emplace(last->address, last).first;
  }
  Record& r = *it->second;
  // Ten failures must fall within one minute of the first; a window that
  // ends with fewer starts again here.
  if (r.failures < kFreeFailures && now - r.window_start >= kWindowSeconds) {
    r.window_start = now;
    r.failures = 0;
  }
  if (r.failures < UINT32_MAX) ++r.failures;
  r.last_failure = now;
  by_last_failure_.splice(by_last_failure_.end(), by_last_failure_, it->second);
}

void SignInThrottle::Succeeded(std::string_view address) {
  std::lock_guard lock(mu_);
  auto it = index_.find(address);
  if (it == index_.end()) return;
  Records::iterator record = it->second;
  index_.erase(it);
  by_last_failure_.erase(record);
}

// A minute without a failure forgives an address.
void SignInThrottle::ForgetStale(int64_t now) {
  while (!by_last_failure_.empty() &&
         now - by_last_failure_.front().last_failure >= kWindowSeconds) {
    index_.erase(by_last_failure_.front().address);
    by_last_failure_.pop_front();
  }
}

size_t SignInThrottle::size() const {
  std::lock_guard lock(mu_);
  return index_.size();
}

}  // namespace corvane::controllers
