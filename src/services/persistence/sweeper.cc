// The expiry sweep ticker. It behaves like a periodic timer whose tick
// channel holds one tick: the thread waits for the next tick, runs the
// pass, and if ticks fell during the pass it runs once more at once.
#include "services/persistence/sweeper.h"

#include <utility>

namespace corvane::persistence {

TickSchedule::TickSchedule(Clock::time_point start, Clock::duration interval)
    : start_(start), interval_(interval) {}

TickSchedule::Clock::time_point TickSchedule::NextPass() const {
  return waiting_ ? TickTime(next_tick_ - 1) : TickTime(next_tick_);
}

void TickSchedule::PassStarted(Clock::time_point now) {
  waiting_ = false;
  // Every tick at or before `now` is taken by this pass or dropped.
  next_tick_ = (now - start_) / interval_ + 1;
}

void TickSchedule::PassEnded(Clock::time_point now) {
  if (TickTime(next_tick_) > now) return;
  waiting_ = true;
  next_tick_ += 1;  // that tick is the waiting one
}

Sweeper::~Sweeper() { Stop(); }

bool Sweeper::Start(std::chrono::milliseconds interval,
                    std::function<void()> pass) {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_ || stopping_ || interval <= std::chrono::milliseconds::zero()) {
    return false;
  }
  started_ = true;
  TickSchedule schedule(TickSchedule::Clock::now(), interval);
  thread_ = std::thread(
      [this, schedule, pass = std::move(pass)] { Run(schedule, pass); });
  return true;
}

void Sweeper::Run(TickSchedule schedule, std::function<void()> pass) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (wake_.wait_until(lock, schedule.NextPass(),
                         [this] { return stopping_; })) {
      return;
    }
    schedule.PassStarted(TickSchedule::Clock::now());
    lock.unlock();
    pass();
    lock.lock();
    schedule.PassEnded(TickSchedule::Clock::now());
  }
}

void Sweeper::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
}

void Sweeper::Stop() {
  RequestStop();
  std::lock_guard<std::mutex> joining(join_mu_);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // called from inside a pass: the loop ends after it
    return;
  }
  thread_.join();
}

}  // namespace corvane::persistence
