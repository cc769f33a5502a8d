// When throttled saves run: a change starts a save at once when more than
// the interval has passed since the last save; otherwise one trailing save
// runs once the interval is over. Pure: the caller passes the time.
#ifndef CORVANE_SERVICES_PERSISTENCE_SAVE_THROTTLE_H_
#define CORVANE_SERVICES_PERSISTENCE_SAVE_THROTTLE_H_

#include <cstdint>
#include <optional>

namespace corvane::persistence {

// A throttled save writes only when more than this many seconds have passed
// since the last save (or the clock was set back to before it).
inline constexpr int64_t kSaveIntervalSeconds = 60;

class SaveThrottle {
 public:
  explicit SaveThrottle(int64_t interval = kSaveIntervalSeconds)
      : interval_(interval) {}

  // A change at `now`. True: save now (counted as a save at `now`). False:
  // left to the trailing save.
  bool Changed(int64_t now);
  // A save at `now` outside the throttle (forced): it holds every change so
  // far, so no trailing save is left.
  void Saved(int64_t now);
  // True when the trailing save is due at `now`; it is then counted as a
  // save at `now`.
  bool TakeTrailing(int64_t now);
  // The time at which the trailing save becomes due by a clock that runs
  // on; none when no change waits for one.
  std::optional<int64_t> TrailingDueAt() const;
  // Forgets the trailing save (shut-down).
  void Clear() { trailing_ = false; }

 private:
  bool Open(int64_t now) const;

  const int64_t interval_;
  int64_t last_save_at_ = 0;
  bool trailing_ = false;
};

}  // namespace corvane::persistence

#endif  // CORVANE_SERVICES_PERSISTENCE_SAVE_THROTTLE_H_
