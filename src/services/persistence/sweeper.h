// The periodic expiry sweep: a ticker thread that runs one pass per tick,
// the first one interval after the start. Ticks that come while a pass runs
// are not queued: at most one waits, the rest are dropped, so a slow pass
// never causes a burst of passes.
#ifndef CORVANE_SERVICES_PERSISTENCE_SWEEPER_H_
#define CORVANE_SERVICES_PERSISTENCE_SWEEPER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace corvane::persistence {

// When the passes of such a ticker start, as plain arithmetic so it can be
// checked without waiting: ticks fall at start + k * interval (k >= 1).
class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  TickSchedule(Clock::time_point start, Clock::duration interval);

  // The earliest time the next pass may start: the waiting tick if one
  // came during the last pass (already past), else the next tick.
  Clock::time_point NextPass() const;
  // A pass starts at `now` (not before NextPass()): it takes the waiting or
  // the latest tick; ticks missed in between are dropped.
  void PassStarted(Clock::time_point now);
  // The pass ended at `now`; a tick during it waits for the next pass.
  void PassEnded(Clock::time_point now);

 private:
  Clock::time_point TickTime(int64_t k) const { return start_ + k * interval_; }

  Clock::time_point start_;
  Clock::duration interval_;
  int64_t next_tick_ = 1;  // first tick not yet taken or dropped
  bool waiting_ = false;   // a tick came during the last pass
};

class Sweeper {
 public:
  Sweeper() = default;
  ~Sweeper();
  Sweeper(const Sweeper&) = delete;
  Sweeper& operator=(const Sweeper&) = delete;

  // Runs `pass` on a thread of its own at every tick of `interval` (the
  // server uses 60 seconds; tests pass milliseconds). False, and nothing
  // started, when already started or stopped, or the interval is not
  // positive.
  bool Start(std::chrono::milliseconds interval, std::function<void()> pass);

  // No pass starts after this returns; a running pass goes on, and this
  // does not wait for it.
  void RequestStop();

  // RequestStop, then waits until a running pass has finished (unless
  // called from inside the pass). Does nothing when never started.
  void Stop();

 private:
  void Run(TickSchedule schedule, std::function<void()> pass);

  std::mutex mu_;
  std::condition_variable wake_;
  bool started_ = false;
  bool stopping_ = false;
  std::mutex join_mu_;
  std::thread thread_;
};

}  // namespace corvane::persistence

#endif  // CORVANE_SERVICES_PERSISTENCE_SWEEPER_H_
