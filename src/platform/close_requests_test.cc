// Who gets a close request: the waiter before the handler, only the first
// request, and the system's default when nobody listens.
#include "platform/close_requests.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvane::platform {
namespace {

using Outcome = CloseRequests::Outcome;

TEST(CloseRequests, FirstRequestGoesToTheWaiterElseTheHandler) {
  struct Case {
    const char* name;
    bool handler;
    bool waiter;
    Outcome first;
  };
  const Case cases[] = {
      {"nobody", false, false, Outcome::kUnheard},
      {"handler", true, false, Outcome::kHandled},
      {"waiter", false, true, Outcome::kTaken},
      {"waiter before handler", true, true, Outcome::kTaken},
  };
  for (const Case& c : cases) {
    CloseRequests requests;
    int handled = 0;
    if (c.handler) requests.SetHandler([&handled] { ++handled; });
    std::thread waiter;
    if (c.waiter) {
      waiter = std::thread([&requests] { requests.Wait(); });
      while (!requests.HasWaiter()) std::this_thread::yield();
    }
    EXPECT_EQ(requests.Dispatch(), c.first) << c.name;
    if (waiter.joinable()) waiter.join();  // the request released it
    // Later requests are ignored, whoever listens.
    EXPECT_EQ(requests.Dispatch(), Outcome::kIgnored) << c.name;
    EXPECT_EQ(handled, c.first == Outcome::kHandled ? 1 : 0) << c.name;
  }
}

}  // namespace
}  // namespace corvane::platform
