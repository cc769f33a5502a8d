// The once-a-period gate of log lines per client address.
#include "controllers/address_log_gate.h"

namespace corvane::controllers {

void AddressLogGate::Turn(Clock::time_point now) {
  if (now - current_began_ < period_) return;
  if (now - current_began_ < 2 * period_) {
    previous_.swap(current_);
  } else {
    previous_.clear();  // nothing of the last period: both are stale
  }
  current_.clear();
  current_began_ = now;
}

bool AddressLogGate::Admit(std::string_view address, Clock::time_point now) {
  const std::lock_guard lock(mu_);
  Turn(now);
  const std::string key(address);
  if (current_.contains(key)) return false;
  auto older = previous_.find(key);
  if (older != previous_.end()) {
    if (now - older->second < period_) return false;
    previous_.erase(older);
  }
  if (current_.size() >= capacity_) return false;
  current_.emplace(key, now);
  return true;
}

size_t AddressLogGate::size() const {
  const std::lock_guard lock(mu_);
  return current_.size() + previous_.size();
}

}  // namespace corvane::controllers
