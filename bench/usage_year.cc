// The usage database after a simulated year: POOLS pools (default 10), a
// minute row per pool for every minute, EVENTS events per pool and day
// (default 2,000: a thousand takes and their drops), written an hour at a
// time and pruned every hour with the default retention, as the server
// does. Prints the file's size and its rows at the end. Writes only under
// the directory it is given.
//
// usage: usage_year DIR [POOLS] [EVENTS_PER_POOL_DAY] [DAYS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "services/usage/usage_db.h"

using namespace corvane::usage;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(
        stderr, "usage: usage_year DIR [POOLS] [EVENTS_PER_POOL_DAY] [DAYS]\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const int pools = argc > 2 ? std::atoi(argv[2]) : 10;
  const int events_per_day = argc > 3 ? std::atoi(argv[3]) : 2000;
  const int days = argc > 4 ? std::atoi(argv[4]) : 365;
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / "usage.db";
  std::filesystem::remove(file);
  const int64_t start = 1'767'225'600;  // 2026-01-01T00:00:00Z
  auto opened = UsageDb::Open(file, start);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message.c_str());
    return 1;
  }
  UsageDb& db = **opened;
  std::mt19937_64 rng(7);
  const auto t0 = std::chrono::steady_clock::now();
  const int events_per_hour = events_per_day / 24;
  for (int64_t hour = 0; hour < int64_t{days} * 24; ++hour) {
    const int64_t at = start + hour * kHour;
    std::vector<UsageRow> minutes;
    for (int m = 0; m < 60; ++m) {
      for (int p = 0; p < pools; ++p) {
        const int64_t peak = static_cast<int64_t>(rng() % 200);
        minutes.push_back(
            {at + m * kMinute,
             "pool-" + std::to_string(p),
             {peak, int64_t(rng() % 20), peak, int64_t(rng() % 20),
              int64_t(rng() % 3), int64_t(rng() % 2)}});
      }
    }
    std::vector<Event> events;
    for (int p = 0; p < pools; ++p) {
      for (int e = 0; e < events_per_hour; ++e) {
        events.push_back(
            {at + e * kHour / events_per_hour, e % 2 ? "drop" : "take",
             "7f3c0a52-1d9e-4c55-9a1e-" + std::to_string(rng()),
             "pool-" + std::to_string(p), "10.20.30.40",
             "workstation-" + std::to_string(rng() % 5000), false,
             "user-" + std::to_string(rng() % 5000), 1, e % 2 ? 3600 : 0});
      }
    }
    if (!db.AddMinutes(minutes) || !db.AddEvents(events) ||
        !db.Prune(at + kHour, Retention{})) {
      std::fprintf(stderr, "write failed at hour %lld\n",
                   static_cast<long long>(hour));
      return 1;
    }
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  const auto minute_rows = db.Usage(kMinute, 0, start + days * kDay, {});
  const auto hour_rows = db.Usage(kHour, 0, start + days * kDay, {});
  const auto day_rows = db.Usage(kDay, 0, start + days * kDay, {});
  opened->reset();  // checkpoints the WAL into the file
  std::printf(
      "%d days, %d pools, %d events/pool/day: usage.db %.1f MiB "
      "(%zu minute, %zu hour, %zu day rows kept) in %.0f s\n",
      days, pools, events_per_day,
      static_cast<double>(std::filesystem::file_size(file)) / (1 << 20),
      minute_rows ? minute_rows->size() : 0, hour_rows ? hour_rows->size() : 0,
      day_rows ? day_rows->size() : 0, secs);
  return 0;
}
