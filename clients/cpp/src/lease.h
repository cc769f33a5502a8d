// One lease and the thread that keeps it: renews on schedule, backs off
// while the servers cannot be reached, tells the application when the lease
// is lost, and drops it on close.
#ifndef CORVANE_CLIENT_LIB_LEASE_H_
#define CORVANE_CLIENT_LIB_LEASE_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client_core.h"
#include "corvane_client.h"

namespace corvane::client_lib {

struct LostCallback {
  corvane_lost_callback function = nullptr;
  void* user_data = nullptr;
};

class Lease {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes the lease (retrying as `params` say) and starts its thread;
  // `answered` tells of the answer that gave it.
  static Result<Lease*, Outcome> Take(std::shared_ptr<const ClientCore> core,
                                      TakeParams params, LostCallback lost,
                                      Outcome* answered);
  // Stops the thread, drops the lease, frees this.
  Outcome Close();
  // Stops the thread and frees this; the lease stays on the server.
  void Abandon();

  Outcome RenewNow();
  Outcome Retake();
  corvane_lease_state State() const;
  std::string Id() const;
  int64_t ExpiresAt() const;

  ~Lease() = default;

 private:
  Lease(std::shared_ptr<const ClientCore> core, TakeParams params,
        LostCallback lost)
      : core_(std::move(core)),
        params_(std::move(params)),
        lost_(lost),
        backoff_(core_->NewBackoff()) {}

  bool OnRenewThread() const {
    return thread_.get_id() == std::this_thread::get_id();
  }
  // Takes a lease for this handle and starts renewing it anew.
  Outcome TakeLease();
  // Records a take's or renew's answer (under the lock).
  void AcceptLocked(const Outcome& answered, size_t server);
  void MarkLostLocked(corvane_lost_reason reason);
  // The renew thread's loop and its steps (under `lock`).
  void Run();
  void RenewStep(std::unique_lock<std::mutex>& lock);
  // Ends the thread; true when this is the thread itself.
  bool StopThread();
  bool Sleep(Millis wait);

  const std::shared_ptr<const ClientCore> core_;
  const TakeParams params_;
  const LostCallback lost_;
  Canceller canceller_;  // the renew thread's exchange
  Backoff backoff_;      // the renew thread's, under the lock

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::string id_;
  int64_t expires_at_ = 0;
  size_t server_ = 0;  // the server that answered last
  corvane_lease_state state_ = CORVANE_LEASE_ACTIVE;
  uint64_t generation_ = 0;  // counts takes: a renew of an older one is void
  Clock::time_point renew_at_;
  Clock::time_point deadline_;  // the lease's end, by our clock
  Millis renew_delay_{0};
  bool lost_pending_ = false;
  corvane_lost_reason lost_reason_ = CORVANE_LOST_NOT_FOUND;
  bool stopping_ = false;
  bool free_on_exit_ = false;  // closed from the callback: the thread frees
  std::thread thread_;
};

}  // namespace corvane::client_lib

#endif  // CORVANE_CLIENT_LIB_LEASE_H_
