// The sign-in throttle's table: one record per address that has failed
// lately, kept in the order of its last failure so that stale and excess
// records leave from the front, and the set of addresses being checked.
#include "controllers/sign_in_throttle.h"

#include <algorithm>
#include <utility>

namespace corvane::controllers {

SignInThrottle::Check::Check(Check&& other) noexcept
    : throttle_(std::exchange(other.throttle_, nullptr)),
      address_(std::move(other.address_)) {}

SignInThrottle::Check::~Check() {
  if (throttle_ != nullptr) throttle_->Untold(address_);
}

void SignInThrottle::Check::Failed(Clock::time_point now) {
  if (throttle_ != nullptr) {
    std::exchange(throttle_, nullptr)->Failed(address_, now);
  }
}

void SignInThrottle::Check::Succeeded() {
  if (throttle_ != nullptr) {
    std::exchange(throttle_, nullptr)->Succeeded(address_);
  }
}

std::optional<SignInThrottle::Check> SignInThrottle::Admit(
    std::string_view address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (RefusedForLocked(address, now) > Clock::duration::zero()) return {};
  if (!checking_.emplace(address).second) return {};
  return Check(this, address);
}

SignInThrottle::Clock::duration SignInThrottle::RefusedFor(
    std::string_view address, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  return RefusedForLocked(address, now);
}

SignInThrottle::Clock::duration SignInThrottle::RefusedForLocked(
    std::string_view address, Clock::time_point now) const {
  auto it = index_.find(address);
  if (it == index_.end()) return {};
  const Record& r = *it->second;
  if (r.failures < kFreeFailures) return {};
  // 1 s doubled for each failure past the free ones; 32 s is past the cap.
  const uint32_t doublings = std::min<uint32_t>(r.failures - kFreeFailures, 5);
  const Clock::time_point until =
      r.last_failure +
      std::min(kFirstRefusal * (int64_t{1} << doublings), kLongestRefusal);
  return std::max(until - now, Clock::duration::zero());
}

void SignInThrottle::Failed(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  checking_.erase(address);
  ForgetStale(now);
  auto it = index_.find(address);
  if (it == index_.end()) {
    if (capacity_ == 0) return;
    if (index_.size() >= capacity_) {
      index_.erase(by_last_failure_.front().address);
      by_last_failure_.pop_front();
    }
    by_last_failure_.push_back({address, now, now, 0});
    auto last = std::prev(by_last_failure_.end());
    it = index_.emplace(last->address, last).first;
  }
  Record& r = *it->second;
  // Ten failures must fall within one minute of the first; a window that
  // ends with fewer starts again here.
  if (r.failures < kFreeFailures && now - r.window_start >= kWindow) {
    r.window_start = now;
    r.failures = 0;
  }
  if (r.failures < UINT32_MAX) ++r.failures;
  r.last_failure = now;
  by_last_failure_.splice(by_last_failure_.end(), by_last_failure_, it->second);
}

void SignInThrottle::Succeeded(const std::string& address) {
  std::lock_guard lock(mu_);
  checking_.erase(address);
  auto it = index_.find(address);
  if (it == index_.end()) return;
  Records::iterator record = it->second;
  index_.erase(it);
  by_last_failure_.erase(record);
}

void SignInThrottle::Untold(const std::string& address) {
  std::lock_guard lock(mu_);
  checking_.erase(address);
}

// A minute without a failure forgives an address.
void SignInThrottle::ForgetStale(Clock::time_point now) {
  while (!by_last_failure_.empty() &&
         now - by_last_failure_.front().last_failure >= kWindow) {
    index_.erase(by_last_failure_.front().address);
    by_last_failure_.pop_front();
  }
}

size_t SignInThrottle::size() const {
  std::lock_guard lock(mu_);
  return index_.size();
}

}  // namespace corvane::controllers
