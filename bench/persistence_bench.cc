// Cost of saving and restoring the lease list at a million live leases:
// how long the table lock is held by a snapshot (what a request waits for),
// encoding, the whole durable save, and a restore from the saved file.
// Run alone on a quiet machine; compare CPU times when it is not.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/clock.h"
#include "platform/platform.h"
#include "repository/lease_table.h"
#include "services/floating_license/floating_license.h"
#include "services/floating_license/lease_list.h"
#include "services/lease_json/lease_json.h"
#include "services/persistence/lease_store.h"
#include "services/persistence/saved_form.h"
#include "services/persistence/snapshot_text.h"

namespace corvane::persistence {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kNow = 1700000000;
constexpr int kLeases = 1000000;

std::string Hex64(uint64_t seed) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s(64, '0');
  for (int i = 0; i < 64; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    s[i] = kHex[(seed >> 60) & 15];
  }
  return s;
}

// A lease as a real client would leave it: UUID, address, hashes of 64
// hex digits, and a metadata entry on every other lease.
FloatingLicense MakeLease(int i) {
  FloatingLicense l;
  char id[40];
  std::snprintf(id, sizeof id, "%08x-1c2d-4e5f-8a9b-%012x", i, i * 7);
  l.Id = id;
  l.Ip = "10." + std::to_string((i >> 16) & 255) + "." +
         std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
  l.Os = "Windows";
  l.OsVersion = "10.0.19045";
  l.UserHash = Hex64(static_cast<uint64_t>(i) * 2 + 1);
  l.Hostname = "WS-" + std::to_string(100000 + i);
  l.Offline = i % 10 == 0;
  l.Fingerprint = l.Offline ? "offline-" + std::to_string(i)
                            : Hex64(static_cast<uint64_t>(i) * 2 + 2);
  l.ClientVersion = "4.16.1";
  l.CreatedAt = kNow - 100;
  l.UpdatedAt = kNow - 10;
  l.ExpiresAt = kNow + 3600;
  if (i % 2 == 0) l.Metadata = {{"site", "plant-3"}};
  l.IsValid = true;
  return l;
}

// Page faults and kernel time: on a virtual machine where first touching
// memory is slow they, not the code, dominate a restore.
struct Usage {
  double minor_faults;
  double sys_seconds;
};

Usage NowUsage() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return {static_cast<double>(u.ru_minflt),
          static_cast<double>(u.ru_stime.tv_sec) +
              static_cast<double>(u.ru_stime.tv_usec) / 1e6};
}

repository::LeaseTable& BigTable() {
  static repository::LeaseTable* table = [] {
    clock::SetForTesting(kNow);
    auto* t = new repository::LeaseTable;
    for (int i = 0; i < kLeases; ++i) t->CreateFloatingLicense(MakeLease(i));
    return t;
  }();
  return *table;
}

fs::path BenchDir() {
  fs::path dir = fs::temp_directory_path() / "corvane_persistence_bench";
  fs::create_directories(dir);
  return dir;
}

// The longest and the total time the table lock is held while the live
// leases are copied out `range(0)` slots per holding; that longest holding
// is what a request arriving during a save waits for. The copy is the one
// EncodeLiveLeases makes.
void BM_SnapshotLockHold(benchmark::State& state) {
  repository::LeaseTable& table = BigTable();
  const auto chunk = static_cast<size_t>(state.range(0));
  using Clock = std::chrono::steady_clock;
  Clock::duration longest{}, total{};
  for (auto _ : state) {
    repository::TableSnapshot snapshot;
    table.WithLock([&](repository::LeaseSlots& s) { snapshot.Begin(s); });
    std::vector<repository::PackedLease> copies;
    bool more = true;
    while (more) {
      more = table.WithLock([&](repository::LeaseSlots&) {
        const auto t0 = Clock::now();
        const bool rest = snapshot.Copy(chunk, kNow, &copies);
        const auto held = Clock::now() - t0;
        longest = std::max(longest, held);
        total += held;
        return rest;
      });
      if (copies.size() >= chunk) copies.clear();  // encoded in the real save
    }
    table.WithLock([&](repository::LeaseSlots&) { snapshot.End(); });
  }
  auto ms = [](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  state.counters["longest_hold_ms"] = ms(longest);
  state.counters["held_ms_per_snapshot"] =
      ms(total) / static_cast<double>(state.iterations());
}

// Snapshot and encode, `range(0)` slots per lock holding; `range(1)` 1:
// the text's size is reserved up front, as the save does after the first.
void BM_SnapshotAndEncode(benchmark::State& state) {
  repository::LeaseTable& table = BigTable();
  const auto chunk = static_cast<size_t>(state.range(0));
  const size_t expected =
      state.range(1) ? EncodeLiveLeases(table, chunk).size() : 0;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = EncodeLiveLeases(table, chunk, expected);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_EncodeOnly(benchmark::State& state) {
  std::vector<FloatingLicense> leases = BigTable().GetFloatingLicenses();
  for (auto _ : state) benchmark::DoNotOptimize(EncodeFloatingLicenses(leases));
}

// The forced save at shut-down: snapshot, encode, temp file, fsync, rename.
void BM_ForcedSave(benchmark::State& state) {
  const fs::path file = BenchDir() / "floating_licenses.json";
  LeaseStore store(BigTable(), file);
  for (auto _ : state) store.SaveFloatingLicenses(true);
  if (!store.LastSaveStatus().ok()) {
    state.SkipWithError(store.LastSaveStatus().error().message.c_str());
  }
}

// Start-up: read and decode the saved million, store them in an empty table.
void BM_Restore(benchmark::State& state) {
  const fs::path file = BenchDir() / "restore.json";
  if (!platform::ReplaceFileDurably(file, EncodeLiveLeases(BigTable())).ok()) {
    state.SkipWithError("cannot write the saved list");
    return;
  }
  int64_t restored = 0;
  double faults = 0, sys_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto* table = new repository::LeaseTable;
    const Usage before = NowUsage();
    state.ResumeTiming();
    LeaseStore store(*table, file);
    store.RestoreFloatingLicenses();
    state.PauseTiming();
    const Usage after = NowUsage();
    faults += after.minor_faults - before.minor_faults;
    sys_s += after.sys_seconds - before.sys_seconds;
    restored = table->GetFloatingLicensesCount();
    delete table;  // freeing a million leases is not part of the start-up
    state.ResumeTiming();
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["leases"] = static_cast<double>(restored);
  state.counters["page_faults"] = faults / runs;
  state.counters["sys_s"] = sys_s / runs;
}

// A start-up as the server makes it: run it alone in a fresh process
// (--benchmark_filter=ColdStart) after BM_Restore has written the file, so
// no memory is left over from building the big table.
void BM_RestoreColdStart(benchmark::State& state) {
  const fs::path file = BenchDir() / "restore.json";
  if (!fs::exists(file)) {
    state.SkipWithError("run BM_Restore first; it writes the saved list");
    return;
  }
  clock::SetForTesting(kNow);
  int64_t restored = 0;
  Usage before = NowUsage();
  for (auto _ : state) {
    auto* table = new repository::LeaseTable;
    LeaseStore store(*table, file);
    store.RestoreFloatingLicenses();
    state.PauseTiming();
    restored = table->GetFloatingLicensesCount();
    delete table;
    state.ResumeTiming();
  }
  Usage after = NowUsage();
  state.counters["leases"] = static_cast<double>(restored);
  state.counters["page_faults"] = after.minor_faults - before.minor_faults;
  state.counters["sys_s"] = after.sys_seconds - before.sys_seconds;
}

// The parts of a restore: decoding alone, and storing decoded leases.
void BM_DecodeOnly(benchmark::State& state) {
  const std::string text = EncodeLiveLeases(BigTable());
  size_t n = 0;
  for (auto _ : state) {
    SavedFormReader reader([&n](FloatingLicense&& r) {
      benchmark::DoNotOptimize(r);
      ++n;
    });
    if (!reader.Write(text).ok() || !reader.Finish().ok()) {
      state.SkipWithError("does not decode");
    }
  }
  state.counters["MB_per_s"] = benchmark::Counter(
      static_cast<double>(text.size()) * state.iterations() / 1e6,
      benchmark::Counter::kIsRate);
}

void BM_StoreIntoEmptyTable(benchmark::State& state) {
  std::vector<FloatingLicense> leases = BigTable().GetFloatingLicenses();
  double faults = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto* table = new repository::LeaseTable;
    std::vector<FloatingLicense> copy = leases;
    const Usage before = NowUsage();
    state.ResumeTiming();
    table->WithLock([&](repository::LeaseSlots& slots) {
      for (FloatingLicense& r : copy) {
        slots.CreateFloatingLicense(std::move(r), kNow);
      }
    });
    state.PauseTiming();
    faults += NowUsage().minor_faults - before.minor_faults;
    delete table;
    copy = {};
    state.ResumeTiming();
  }
  state.counters["page_faults"] =
      faults / static_cast<double>(state.iterations());
}

// The admin list: the old way (every live lease unpacked under one lock
// holding, mapped to its view, then encoded) and the direct writer from the
// stored records in pieces. CPU time per lease is the figure to compare.
void BM_AdminList(benchmark::State& state) {
  repository::LeaseTable& table = BigTable();
  const bool direct = state.range(0) != 0;
  size_t bytes = 0;
  const Usage before = NowUsage();
  for (auto _ : state) {
    std::string text =
        direct
            ? floating_license::GetFloatingLicensesJson(table)
            : lease_json::ToJson(floating_license::GetFloatingLicenses(table));
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  const Usage after = NowUsage();
  // The kernel's part: first touches of the fresh answer buffer.
  state.counters["sys_ns_per_lease"] =
      (after.sys_seconds - before.sys_seconds) * 1e9 /
      (static_cast<double>(kLeases) * static_cast<double>(state.iterations()));
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["ns_per_lease"] =
      benchmark::Counter(static_cast<double>(kLeases) * 1e-9,
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}

// A million leases whose times and host names differ as a real fleet's do,
// for the pages.
repository::LeaseTable& FleetTable() {
  static repository::LeaseTable* table = [] {
    clock::SetForTesting(kNow);
    auto* t = new repository::LeaseTable;
    uint64_t h = 88172645463325252ULL;
    auto next = [&h] {
      h ^= h << 13;
      h ^= h >> 7;
      h ^= h << 17;
      return h;
    };
    for (int i = 0; i < kLeases; ++i) {
      FloatingLicense l = MakeLease(i);
      l.Hostname = "WS-" + std::to_string(100000 + next() % 900000);
      l.CreatedAt = kNow - static_cast<int64_t>(next() % 86400);
      l.UpdatedAt = kNow - static_cast<int64_t>(next() % 3600);
      l.ExpiresAt = kNow + 1 + static_cast<int64_t>(next() % 3600);
      t->CreateFloatingLicense(l);
    }
    return t;
  }();
  return *table;
}

// One page of the admin list at a million leases: range(0) picks the query,
// range(1) keeps the pools' live counts (as the server does while usage
// history is on, its default) or not.
void BM_AdminPage(benchmark::State& state) {
  repository::LeaseTable& table = FleetTable();
  using floating_license::ListSort;
  floating_license::ListQuery q;
  switch (state.range(0)) {
    case 0:
      state.SetLabel("first page");
      break;
    case 1:
      state.SetLabel("last page");
      q.Offset = kLeases - 25;
      break;
    case 2:
      state.SetLabel("search host");
      q.Search = "ws-12345";
      break;
    case 3:
      state.SetLabel("search ip");
      q.Search = "10.3.1";
      break;
    case 4:
      state.SetLabel("by updatedAt desc");
      q.Sort = ListSort::kUpdatedAt;
      q.Descending = true;
      break;
    case 5:
      state.SetLabel("by hostname");
      q.Sort = ListSort::kHostname;
      break;
    case 6:
      state.SetLabel("by hostname, middle");
      q.Sort = ListSort::kHostname;
      q.Offset = kLeases / 2;
      break;
  }
  repository::NoTableUsage usage;
  const bool counting = state.range(1) != 0;
  if (counting) {
    table.WithLock(
        [&](repository::LeaseSlots& s) { s.SetUsage(&usage, kNow); });
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string page = floating_license::GetFloatingLicensesPageJson(table, q);
    bytes = page.size();
    benchmark::DoNotOptimize(page);
  }
  if (counting) {
    table.WithLock(
        [&](repository::LeaseSlots& s) { s.SetUsage(nullptr, kNow); });
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_AdminPage)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdminList)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_SnapshotLockHold)
    ->Arg(kLeases)
    ->Arg(16384)
    ->Arg(static_cast<int64_t>(kSnapshotChunkSlots))
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_SnapshotAndEncode)
    ->Args({kLeases, 0})
    ->Args({static_cast<int64_t>(kSnapshotChunkSlots), 0})
    ->Args({static_cast<int64_t>(kSnapshotChunkSlots), 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_EncodeOnly)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ForcedSave)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StoreIntoEmptyTable)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RestoreColdStart)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace corvane::persistence
