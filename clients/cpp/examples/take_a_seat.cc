// Takes a seat of the "designer" pool, works while the library renews it,
// and drops it on the way out. Usage: take_a_seat https://licenses:8090
#include <chrono>
#include <cstdio>
#include <thread>

#include "corvane_client.hpp"

int main(int argc, char** argv) {
  namespace cc = corvane::client;
  cc::ClientOptions options;
  for (int i = 1; i < argc; ++i) options.AddServer(argv[i]);
  cc::Error error;
  cc::Client client = cc::Client::Make(options, &error);
  if (error) return std::fprintf(stderr, "%s\n", error.Text().c_str()), 1;

  cc::TakeOptions take;
  take.Pool("designer")
      .RetryMs(30'000)
      .OnLost([](cc::Lease& lease, corvane_lost_reason) { lease.Retake(); });
  cc::Lease seat = client.Take(take, &error);
  if (error) return std::fprintf(stderr, "%s\n", error.Text().c_str()), 1;
  std::printf("working with lease %s\n", seat.Id().c_str());

  std::this_thread::sleep_for(std::chrono::seconds(5));  // the work

  if (cc::Error dropped = seat.Close()) {
    std::fprintf(stderr, "%s\n", dropped.Text().c_str());
  }
  return 0;
}
