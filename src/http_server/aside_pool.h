// AsidePool: the threads that build the answers a handler hands aside (an
// admin list over a million leases), so that such an answer never holds a
// serving thread and the takes and renews queued behind it. They run at a
// lower priority than the serving threads.
#ifndef CORVANE_HTTP_SERVER_ASIDE_POOL_H_
#define CORVANE_HTTP_SERVER_ASIDE_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::http_server {

class AsidePool {
 public:
  // Starts `threads` threads (at least one).
  explicit AsidePool(size_t threads);
  // Stop().
  ~AsidePool();
  AsidePool(const AsidePool&) = delete;
  AsidePool& operator=(const AsidePool&) = delete;

  // Runs `job` on one of the threads, in the order posted. After Stop the
  // job is dropped (destroyed on the calling thread).
  void Post(std::function<void()> job);
  // Lets the running jobs end, joins the threads and destroys the jobs that
  // did not start. Once only; later calls do nothing.
  void Stop();

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace corvane::http_server

#endif  // CORVANE_HTTP_SERVER_ASIDE_POOL_H_
