#include "http_server/aside_pool.h"

#include <algorithm>
#include <utility>

#include "platform/platform.h"

namespace corvane::http_server {

AsidePool::AsidePool(size_t threads) {
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) {
    threads_.emplace_back([this] { Run(); });
  }
}

AsidePool::~AsidePool() { Stop(); }

void AsidePool::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stopped_) {
      jobs_.push_back(std::move(job));
      job = nullptr;
    }
  }
  if (job == nullptr) wake_.notify_one();
}

void AsidePool::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    dropped.swap(jobs_);
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
  // Destroyed here, after the threads: a job may own what a running one
  // still reads.
  dropped.clear();
}

void AsidePool::Run() {
  platform::LowerThreadPriority();
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
    if (stopped_) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what it holds goes before the next wait
    lock.lock();
  }
}

}  // namespace corvane::http_server
