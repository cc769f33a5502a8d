// The sign-in throttle: once a client address has failed to sign in ten
// times within a minute, its further sign-ins are answered only after a
// delay that doubles with each failure (1 s, 2 s, 4 s, ... up to 30 s), so
// that guessing a password costs time. A success, or a minute without a
// failure, forgives the address. The table of addresses is bounded.
#ifndef CORVANE_CONTROLLERS_SIGN_IN_THROTTLE_H_
#define CORVANE_CONTROLLERS_SIGN_IN_THROTTLE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane::controllers {

class SignInThrottle {
 public:
  static constexpr uint32_t kFreeFailures = 10;
  static constexpr int64_t kWindowSeconds = 60;
  static constexpr std::chrono::milliseconds kFirstDelay{1000};
  static constexpr std::chrono::milliseconds kLongestDelay{30000};
  // Addresses remembered at once; past it the one that failed longest ago
  // is forgotten first.
  static constexpr size_t kDefaultCapacity = 10000;

  explicit SignInThrottle(size_t capacity = kDefaultCapacity)
      : capacity_(capacity) {}

  // How long to hold back the answer to a sign-in from `address` at `now`
  // (Unix seconds); zero unless the address is being throttled.
  std::chrono::milliseconds DelayFor(std::string_view address, int64_t now);
  void Failed(std::string_view address, int64_t now);
  void Succeeded(std::string_view address);
  size_t size() const;

 private:
  struct Record {
    std::string address;
    int64_t window_start = 0;
    int64_t last_failure = 0;
    uint32_t failures = 0;  // since window_start
  };
  using Records = std::list<Record>;

  void ForgetStale(int64_t now);

  const size_t capacity_;
  mutable std::mutex mu_;
  Records by_last_failure_;  // oldest first
  std::unordered_map<std::string_view, Records::iterator> index_;
};

}  // namespace corvane::controllers

#endif  // CORVANE_CONTROLLERS_SIGN_IN_THROTTLE_H_
