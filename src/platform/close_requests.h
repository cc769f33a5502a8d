// Close requests (interrupt, termination, the console's control events): the
// bookkeeping both systems share (close_requests.cc) and the one hook each
// system supplies (platform_posix.cc: the signal thread; platform_windows.cc:
// the console control handler). Only the platform layer and its tests use
// this header; the rest of the program calls OnCloseRequest and
// WaitForCloseRequest of platform.h.
#ifndef CORVANE_PLATFORM_CLOSE_REQUESTS_H_
#define CORVANE_PLATFORM_CLOSE_REQUESTS_H_

#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/platform.h"

namespace corvane::platform {

// Who gets the first close request: a Wait caller if one waits, else the
// handler. Later requests are ignored.
class CloseRequests {
 public:
  enum class Outcome {
    kIgnored,  // not the first request
    kTaken,    // a Wait caller took it
    kHandled,  // the handler ran and returned
    kUnheard,  // nobody listens: the system's default applies
  };

  void SetHandler(std::function<void()> handler);

  // Blocks until a request arrives while this caller waits.
  void Wait();

  // Hands one request over. The handler runs on the calling thread, outside
  // the lock, so that it may log, save and end the process.
  Outcome Dispatch();

  // Whether a Wait caller is waiting (tests wait for one before they
  // dispatch).
  bool HasWaiter();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> handler_;  // mu_
  int waiters_ = 0;                // mu_
  bool taken_ = false;             // mu_: a waiter took a request
  bool seen_ = false;              // mu_: the first request was dispatched
};

// The process's requests, which the system's hook feeds.
CloseRequests& ProcessCloseRequests();

// Per system, once: starts feeding the system's requests to
// ProcessCloseRequests(). On POSIX the calling thread (and every thread it
// starts later) stops receiving the signals.
void StartCloseRequestSource();

// The codes SetExitPath installed.
OwnExitCodes InstalledExitCodes();

}  // namespace corvane::platform

#endif  // CORVANE_PLATFORM_CLOSE_REQUESTS_H_
