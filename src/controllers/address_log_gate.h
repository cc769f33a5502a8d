// Lets a log line about one client address through at most once a period,
// so that a client refused again and again writes one line a minute, not
// one per request. Remembers at most a bounded number of addresses: past
// it, lines about further addresses are dropped until the period ends.
#ifndef CORVANE_CONTROLLERS_ADDRESS_LOG_GATE_H_
#define CORVANE_CONTROLLERS_ADDRESS_LOG_GATE_H_

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane::controllers {

class AddressLogGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kDefaultPeriod{60};
  static constexpr size_t kDefaultCapacity = 10000;

  explicit AddressLogGate(Clock::duration period = kDefaultPeriod,
                          size_t capacity = kDefaultCapacity)
      : period_(period), capacity_(capacity) {}

  // True when no line about `address` was let through within the period
  // before `now` (and the address is then remembered).
  bool Admit(std::string_view address, Clock::time_point now);
  // Addresses remembered: at most twice the capacity.
  size_t size() const;

 private:
  using Times = std::unordered_map<std::string, Clock::time_point>;
  // Two generations of one period each: an address let through in the
  // older one may be let through again once a period has passed; every
  // entry older than that is dropped with its generation, in one go.
  void Turn(Clock::time_point now);

  const Clock::duration period_;
  const size_t capacity_;
  mutable std::mutex mu_;
  Times current_;
  Times previous_;
  Clock::time_point current_began_{};
};

}  // namespace corvane::controllers

#endif  // CORVANE_CONTROLLERS_ADDRESS_LOG_GATE_H_
