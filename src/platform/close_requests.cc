// Close requests on both systems: who gets the first one, and the two entry
// points of platform.h over the system's hook; and the reload requests.
#include "platform/close_requests.h"

#include <mutex>
#include <utility>

#include "platform/platform.h"

namespace corvane::platform {

void CloseRequests::SetHandler(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void CloseRequests::Wait() {
  std::unique_lock lock(mu_);
  ++waiters_;
  cv_.wait(lock, [this] { return taken_; });
  --waiters_;
}

CloseRequests::Outcome CloseRequests::Dispatch() {
  std::unique_lock lock(mu_);
  if (seen_) return Outcome::kIgnored;
  seen_ = true;
  if (waiters_ > 0) {
    taken_ = true;
    cv_.notify_all();
    return Outcome::kTaken;
  }
  std::function<void()> handler = handler_;
  lock.unlock();
  if (!handler) return Outcome::kUnheard;
  handler();
  return Outcome::kHandled;
}

bool CloseRequests::HasWaiter() {
  std::lock_guard lock(mu_);
  return waiters_ > 0;
}

CloseRequests& ProcessCloseRequests() {
  static CloseRequests* requests = new CloseRequests;  // outlives exit
  return *requests;
}

void OnCloseRequest(std::function<void()> handler) {
  ProcessCloseRequests().SetHandler(std::move(handler));
  StartCloseRequestSource();
}

void WaitForCloseRequest() {
  StartCloseRequestSource();
  ProcessCloseRequests().Wait();
}

namespace {

// The reload handler, and whether a request came before there was one.
struct ReloadRequests {
  std::mutex mu;
  std::function<void()> handler;  // mu
  bool pending = false;           // mu
};

ReloadRequests& TheReloadRequests() {
  static ReloadRequests* requests = new ReloadRequests;  // outlives exit
  return *requests;
}

}  // namespace

void OnReloadRequest(std::function<void()> handler) {
  ReloadRequests& r = TheReloadRequests();
  std::unique_lock lock(r.mu);
  r.handler = std::move(handler);
  const bool pending = std::exchange(r.pending, false);
  std::function<void()> now = pending ? r.handler : nullptr;
  lock.unlock();
  if (now) now();
  StartCloseRequestSource();
}

void NotifyReloadRequest() {
  ReloadRequests& r = TheReloadRequests();
  std::unique_lock lock(r.mu);
  std::function<void()> handler = r.handler;
  if (!handler) r.pending = true;
  lock.unlock();
  if (handler) handler();
}

}  // namespace corvane::platform
