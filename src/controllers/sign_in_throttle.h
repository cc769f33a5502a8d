// The sign-in throttle: once a client address has failed to sign in ten
// times within a minute, its sign-ins are refused without a password check
// for 1 s after that failure, and for twice as long after each further one
// (2 s, 4 s, ... up to 30 s), so that guessing a password costs time and
// costs the server no work. An address has one check in flight at a time,
// so parallel attempts cannot slip in before their failures are counted.
// A success, or a minute without a failure, forgives the address. The
// table of addresses is bounded.
#ifndef CORVANE_CONTROLLERS_SIGN_IN_THROTTLE_H_
#define CORVANE_CONTROLLERS_SIGN_IN_THROTTLE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace corvane::controllers {

class SignInThrottle {
 public:
  // Monotonic, so that a step of the wall clock neither lengthens nor ends
  // a refusal.
  using Clock = std::chrono::steady_clock;

  static constexpr uint32_t kFreeFailures = 10;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::milliseconds kFirstRefusal{1000};
  static constexpr std::chrono::milliseconds kLongestRefusal{30000};
  // Addresses remembered at once; past it the one that failed longest ago
  // is forgotten first.
  static constexpr size_t kDefaultCapacity = 10000;

  // The right to check one sign-in's password. Its outcome is told with
  // Failed or Succeeded; either, or the end of the Check untold, lets the
  // address's next sign-in be checked.
  class Check {
   public:
    Check(Check&& other) noexcept;
    Check& operator=(Check&&) = delete;
    ~Check();

    void Failed(Clock::time_point now);
    void Succeeded();

   private:
    friend class SignInThrottle;
    Check(SignInThrottle* throttle, std::string_view address)
        : throttle_(throttle), address_(address) {}

    SignInThrottle* throttle_;  // null once told or moved from
    std::string address_;
  };

  explicit SignInThrottle(size_t capacity = kDefaultCapacity)
      : capacity_(capacity) {}

  // A Check for a sign-in from `address` at `now`; none while the address
  // is refused or another of its sign-ins is being checked.
  std::optional<Check> Admit(std::string_view address, Clock::time_point now);
  // How long `address` stays refused after `now`; zero when it is not.
  Clock::duration RefusedFor(std::string_view address,
                             Clock::time_point now) const;
  size_t size() const;

 private:
  struct Record {
    std::string address;
    Clock::time_point window_start;
    Clock::time_point last_failure;
    uint32_t failures = 0;  // since window_start
  };
  using Records = std::list<Record>;

  // Each takes mu_ and ends the address's check.
  void Failed(const std::string& address, Clock::time_point now);
  void Succeeded(const std::string& address);
  void Untold(const std::string& address);

  Clock::duration RefusedForLocked(std::string_view address,
                                   Clock::time_point now) const;
  void ForgetStale(Clock::time_point now);

  const size_t capacity_;
  mutable std::mutex mu_;
  Records by_last_failure_;  // oldest first
  std::unordered_map<std::string_view, Records::iterator> index_;
  // Addresses with a check in flight: no more than the threads that serve.
  std::unordered_set<std::string> checking_;
};

}  // namespace corvane::controllers

#endif  // CORVANE_CONTROLLERS_SIGN_IN_THROTTLE_H_
