// The sweep of a table of a million leases of which nine in ten lapsed,
// with the memory give-back after it: how long it takes, the longest single
// holding of the table's lock (what a renew may have to wait for) and the
// resident memory filled and after. Once with the survivors first, once
// with every tenth lease surviving.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "main/observers.h"
#include "models/floating_license.h"
#include "platform/platform.h"
#include "repository/lease_table.h"
#include "services/metrics/server_metrics.h"

namespace {

using corvane::models::FloatingLicense;
using corvane::repository::LeaseTable;
using corvane::repository::LockHolder;

constexpr int64_t kNow = 1'700'000'000;

// Resident kilobytes: the second figure of statm, in pages.
int64_t ResidentKb() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0;
  int64_t pages = 0;
  statm >> size >> pages;
  return pages * (sysconf(_SC_PAGESIZE) / 1024);
}

FloatingLicense MakeLease(uint64_t i, bool survives) {
  FloatingLicense r;
  r.Id = "0000000-lease-" + std::to_string(i);
  r.Fingerprint = "key-of-the-client-" + std::to_string(i);
  r.Ip = "10." + std::to_string(i % 200) + ".2.3";
  r.Os = "Windows";
  r.OsVersion = "10.0.19045";
  r.Hostname = "WORKSTATION-" + std::to_string(i);
  r.ClientVersion = "2.3.1";
  r.CreatedAt = r.UpdatedAt = kNow;
  r.ExpiresAt = survives ? kNow + 100'000 : kNow + 60;
  r.IsValid = true;
  return r;
}

void BM_SweepNineInTen(benchmark::State& state) {
  const auto n = static_cast<uint64_t>(state.range(0));
  const bool scattered = state.range(1) != 0;
  corvane::repository::TimeLockHolds(&corvane::app::LockHoldMetrics());
  auto& m = corvane::metrics::Server();
  const auto sweep = static_cast<size_t>(LockHolder::kSweep);
  int64_t worst = 0;
  int64_t full = 0;
  uint64_t holdings = 0;
  uint64_t over_250us = 0;
  uint64_t over_1ms = 0;
  int64_t kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    corvane::clock::SetForTesting(kNow);
    corvane::platform::ReleaseFreedMemory();
    const int64_t before = ResidentKb();
    auto table = std::make_unique<LeaseTable>();
    for (uint64_t i = 0; i < n; ++i) {
      const bool survives = scattered ? i % 10 == 0 : i < n / 10;
      table->CreateFloatingLicense(MakeLease(i, survives));
    }
    full = ResidentKb() - before;
    corvane::clock::SetForTesting(kNow + 1000);
    m.TableLockHoldMaxNanos[sweep].Set(0);
    const std::vector<uint64_t> buckets = m.TableLockHold[sweep]->Buckets();
    // A line per lapsed lease goes to standard error: not what is timed.
    std::fflush(stderr);
    const int saved = dup(2);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
    state.ResumeTiming();
    table->DeleteZombieLicenses();
    state.PauseTiming();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    kept = ResidentKb() - before;
    const std::vector<uint64_t> after = m.TableLockHold[sweep]->Buckets();
    const std::vector<double>& bounds = m.TableLockHold[sweep]->Bounds();
    for (size_t b = 0; b < after.size(); ++b) {
      const double above = b == 0 ? 0 : bounds[b - 1];
      if (above >= 250e-6) over_250us += after[b] - buckets[b];
      if (above >= 1e-3) over_1ms += after[b] - buckets[b];
      holdings += after[b] - buckets[b];
    }
    worst = std::max<int64_t>(worst, m.TableLockHoldMaxNanos[sweep].Value());
    if (table->GetFloatingLicensesCount() != static_cast<int64_t>(n / 10)) {
      state.SkipWithError("wrong count after the sweep");
    }
    table.reset();
    state.ResumeTiming();
  }
  state.counters["max_hold_us"] = static_cast<double>(worst) / 1000.0;
  state.counters["holdings"] = static_cast<double>(holdings);
  state.counters["over_250us"] = static_cast<double>(over_250us);
  state.counters["over_1ms"] = static_cast<double>(over_1ms);
  state.counters["filled_MB"] = static_cast<double>(full) / 1024.0;
  state.counters["kept_MB"] = static_cast<double>(kept) / 1024.0;
  corvane::repository::TimeLockHolds(nullptr);
}

BENCHMARK(BM_SweepNineInTen)
    ->ArgsProduct({{100'000, 1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
