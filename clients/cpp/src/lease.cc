// The lease's life: taken, renewed at a fraction of its length, retried with
// back-off while unreachable until its end by our clock, lost (404 or that
// end), taken again on request, dropped on close. The C interface's lease
// handle is this object.
#include "lease.h"

namespace corvane::client_lib {
namespace {

Request TakeRequest(const ClientCore& core, const TakeParams& params) {
  std::string target = "/api/floating-licenses";
  if (params.wait_seconds > 0) {
    target += "?wait=" + std::to_string(params.wait_seconds);
  }
  return Request{"POST", std::move(target),
                 TakeBody(core.options().identity, params)};
}

Request RenewRequest(const ClientCore& core, const std::string& id) {
  return Request{"PUT", "/api/floating-licenses/" + id,
                 RenewBody(core.options().identity)};
}

}  // namespace

Result<Lease*, Outcome> Lease::Take(std::shared_ptr<const ClientCore> core,
                                    TakeParams params, LostCallback lost,
                                    Outcome* answered) {
  std::unique_ptr<Lease> lease(
      new Lease(std::move(core), std::move(params), lost));
  Outcome o = lease->TakeLease();
  if (o.status != CORVANE_OK) return o;
  *answered = std::move(o);
  Lease* raw = lease.get();
  // Under the lock, which Run takes first: the thread sees thread_ set.
  std::lock_guard lock(lease->mutex_);
  lease->thread_ = std::thread([raw] { raw->Run(); });
  return lease.release();
}

Outcome Lease::TakeLease() {
  size_t preferred = 0;
  // From the lost callback, a close on another thread cuts the take short.
  Canceller* canceller = OnRenewThread() ? &canceller_ : nullptr;
  Outcome o = core_->Persist(TakeRequest(*core_, params_), true,
                             Millis(params_.wait_seconds * 1000ll),
                             Millis(params_.retry_ms), &preferred, canceller,
                             [this](Millis wait) { return Sleep(wait); });
  if (o.status != CORVANE_OK) return o;
  std::lock_guard lock(mutex_);
  ++generation_;
  AcceptLocked(o, preferred);
  return o;
}

void Lease::AcceptLocked(const Outcome& answered, size_t server) {
  const LeaseAnswer& answer = *answered.lease;
  id_ = answer.id;
  expires_at_ = answer.expires_at;
  server_ = server;
  // The server's own difference, so that a skewed clock here does not
  // matter; counted from when the request left, to be on the safe side.
  const int64_t length = answer.expires_at - answer.updated_at;
  deadline_ = answered.sent + std::chrono::seconds(length);
  const ClientOptions& options = core_->options();
  renew_at_ = params_.offline
                  ? deadline_
                  : Clock::now() + RenewDelay(length, options.renew_percent,
                                              options.renew_interval_ms);
  state_ = CORVANE_LEASE_ACTIVE;
  lost_pending_ = false;
  backoff_.Reset();
  wake_.notify_all();
}

void Lease::MarkLostLocked(corvane_lost_reason reason) {
  state_ = CORVANE_LEASE_LOST;
  lost_reason_ = reason;
  lost_pending_ = true;
  wake_.notify_all();
}

void Lease::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (lost_pending_) {
      lost_pending_ = false;
      const corvane_lost_reason reason = lost_reason_;
      lock.unlock();
      if (lost_.function != nullptr) {
        lost_.function(reinterpret_cast<corvane_lease*>(this), reason,
                       lost_.user_data);
      }
      lock.lock();
    } else if (state_ == CORVANE_LEASE_LOST) {
      wake_.wait(lock);
    } else if (Clock::now() < renew_at_) {
      wake_.wait_until(lock, renew_at_);
    } else {
      RenewStep(lock);
    }
  }
  const bool free_self = free_on_exit_;
  lock.unlock();
  if (free_self) delete this;
}

void Lease::RenewStep(std::unique_lock<std::mutex>& lock) {
  if (Clock::now() >= deadline_) {
    MarkLostLocked(CORVANE_LOST_EXPIRED);
    return;
  }
  const uint64_t generation = generation_;
  const Request request = RenewRequest(*core_, id_);
  size_t preferred = server_;
  lock.unlock();
  Outcome o = core_->Round(request, true, Millis(0), &preferred, &canceller_);
  lock.lock();
  if (stopping_ || generation != generation_) return;
  if (o.status == CORVANE_OK) {
    AcceptLocked(o, preferred);
  } else if (o.status == CORVANE_E_NOT_FOUND) {
    MarkLostLocked(CORVANE_LOST_NOT_FOUND);
  } else {
    renew_at_ = std::min(Clock::now() + backoff_.Next(), deadline_);
  }
}

Outcome Lease::RenewNow() {
  std::unique_lock lock(mutex_);
  if (state_ == CORVANE_LEASE_LOST) {
    return FailedWith(CORVANE_E_LOST, "the lease was lost");
  }
  const uint64_t generation = generation_;
  const Request request = RenewRequest(*core_, id_);
  size_t preferred = server_;
  lock.unlock();
  Outcome o = core_->Round(request, true, Millis(0), &preferred,
                           OnRenewThread() ? &canceller_ : nullptr);
  lock.lock();
  if (generation != generation_) return o;
  if (o.status == CORVANE_OK) {
    AcceptLocked(o, preferred);
  } else if (o.status == CORVANE_E_NOT_FOUND) {
    MarkLostLocked(CORVANE_LOST_NOT_FOUND);
  }
  return o;
}

Outcome Lease::Retake() { return TakeLease(); }

bool Lease::Sleep(Millis wait) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, wait, [this] { return stopping_; });
}

bool Lease::StopThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  canceller_.Cancel();
  if (OnRenewThread()) {
    // Closed from the lost callback: the thread frees this once it returns.
    std::lock_guard lock(mutex_);
    thread_.detach();
    free_on_exit_ = true;
    return true;
  }
  if (thread_.joinable()) thread_.join();
  return false;
}

Outcome Lease::Close() {
  const bool self = StopThread();
  Outcome o;
  // A lease the server answered 404 for is gone already.
  if (state_ != CORVANE_LEASE_LOST || lost_reason_ != CORVANE_LOST_NOT_FOUND) {
    size_t preferred = server_;
    o = core_->Round(Request{"DELETE", "/api/floating-licenses/" + id_, ""},
                     false, Millis(0), &preferred, nullptr);
  }
  if (!self) delete this;
  return o;
}

void Lease::Abandon() {
  if (!StopThread()) delete this;
}

corvane_lease_state Lease::State() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::string Lease::Id() const {
  std::lock_guard lock(mutex_);
  return id_;
}

int64_t Lease::ExpiresAt() const {
  std::lock_guard lock(mutex_);
  return expires_at_;
}

}  // namespace corvane::client_lib
