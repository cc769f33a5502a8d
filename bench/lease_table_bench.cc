// Lease table operations at 1 thousand, 100 thousand and 1 million live
// slots; the per-operation time should barely grow with the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/clock.h"
#include "models/seat_pool.h"
#include "repository/lease_table.h"

namespace {

using corvane::models::FloatingLicense;
using corvane::repository::LeaseSlots;
using corvane::repository::LeaseTable;

constexpr int64_t kNow = 1'700'000'000;

uint64_t Mix(uint64_t x) {  // splitmix64: keys computed, not read from memory
  x += 0x9e3779b97f4a7c15;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
  x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
  return x ^ (x >> 31);
}

std::string Hex(uint64_t seed, int digits) {
  static const char kHex[] = "0123456789abcdef";
  std::string s(digits, '0');
  uint64_t bits = Mix(seed);
  for (int i = 0; i < digits; ++i) {
    if (i % 16 == 15) bits = Mix(bits);
    s[i] = kHex[(bits >> (4 * (i % 16))) & 15];
  }
  return s;
}

// The id and fingerprint of lease number i.
std::string IdOf(uint64_t i) {
  std::string h = Hex(i, 32);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-a" +
         h.substr(17, 3) + "-" + h.substr(20, 12);
}
std::string FingerprintOf(uint64_t i) { return Hex(i + (1ull << 40), 64); }

FloatingLicense MakeLease(uint64_t i) {
  FloatingLicense r;
  r.Id = IdOf(i);
  r.Ip = "10.1.2.3";
  r.Os = "Windows";
  r.OsVersion = "10.0.19045";
  r.Hostname = "WORKSTATION-42";
  r.Fingerprint = FingerprintOf(i);
  r.ClientVersion = "2.3.1";
  r.CreatedAt = r.UpdatedAt = kNow;
  r.ExpiresAt = kNow + 3600;
  r.IsValid = true;
  return r;
}

struct Fixture {
  LeaseTable table;
  uint64_t n = 0;
};

// One filled table per size, shared by the benchmarks of that size.
Fixture& Filled(int64_t n) {
  static std::map<int64_t, std::unique_ptr<Fixture>> cache;
  auto& f = cache[n];
  if (!f) {
    f = std::make_unique<Fixture>();
    f->n = static_cast<uint64_t>(n);
    for (uint64_t i = 0; i < f->n; ++i)
      f->table.CreateFloatingLicense(MakeLease(i));
  }
  return *f;
}

void BM_GetById(benchmark::State& state) {
  corvane::clock::SetForTesting(kNow);
  Fixture& f = Filled(state.range(0));
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    std::string id = IdOf(rng() % f.n);
    benchmark::DoNotOptimize(f.table.GetFloatingLicense(id));
  }
}

void BM_GetByFingerprint(benchmark::State& state) {
  corvane::clock::SetForTesting(kNow);
  Fixture& f = Filled(state.range(0));
  std::mt19937_64 rng(2);
  for (auto _ : state) {
    std::string fp = FingerprintOf(rng() % f.n);
    benchmark::DoNotOptimize(
        f.table.GetFloatingLicenseByFingerprint(fp, false));
  }
}

// Take by a client that holds a live lease: look-up and refresh under one
// holding of the lock.
void BM_CreateOrRefresh(benchmark::State& state) {
  corvane::clock::SetForTesting(kNow);
  Fixture& f = Filled(state.range(0));
  std::mt19937_64 rng(3);
  for (auto _ : state) {
    uint64_t i = rng() % f.n;
    std::string fp = FingerprintOf(i);
    f.table.WithLock([&](LeaseSlots& s) {
      auto found = s.GetFloatingLicenseByFingerprint(fp, false, kNow);
      if (found) {
        found->UpdatedAt = kNow;
        s.UpdateFloatingLicense(std::move(*found));
      } else {
        s.CreateFloatingLicense(MakeLease(i), kNow);
      }
    });
  }
}

void BM_Overwrite(benchmark::State& state) {
  corvane::clock::SetForTesting(kNow);
  Fixture& f = Filled(state.range(0));
  std::mt19937_64 rng(4);
  for (auto _ : state) {
    f.table.UpdateFloatingLicense(MakeLease(rng() % f.n));
  }
}

// Drop a lease and take a new one, which reuses the dropped slot.
void BM_DropAndCreate(benchmark::State& state) {
  corvane::clock::SetForTesting(kNow);
  Fixture& f = Filled(state.range(0));
  std::mt19937_64 rng(5);
  for (auto _ : state) {
    // Lease i is dropped and taken again under the same id and key.
    FloatingLicense l = MakeLease(rng() % f.n);
    f.table.DeleteFloatingLicense(l.Id);
    f.table.CreateFloatingLicense(std::move(l));
  }
}

// A renew (found by id, its times moved on, stored again) with the leases
// spread over three listed seat pools whose seats exceed the population,
// against no pools listed: what the pools' own indexes and seat counts
// cost. The clock moves a second every 1,000 renews, so renewed leases
// share expiry seconds as they do under load.
void BM_Renew(benchmark::State& state) {
  const auto n = static_cast<uint64_t>(state.range(0));
  const bool pools = state.range(1) != 0;
  const std::vector<std::string> names = {"cad-pro", "viewer", "analysis"};
  std::vector<corvane::models::SeatPool> listed;
  if (pools) {
    for (const std::string& name : names)
      listed.push_back({name, static_cast<int64_t>(n)});
  }
  corvane::models::SetSeatPools(listed);
  static std::map<std::pair<uint64_t, bool>, std::unique_ptr<LeaseTable>> cache;
  auto& table = cache[{n, pools}];
  if (!table) {
    table = std::make_unique<LeaseTable>();
    for (uint64_t i = 0; i < n; ++i) {
      FloatingLicense r = MakeLease(i);
      if (pools) r.Pool = names[i % names.size()];
      table->CreateFloatingLicense(std::move(r));
    }
  }
  std::mt19937_64 rng(6);
  int64_t now = kNow;
  uint64_t renews = 0;
  for (auto _ : state) {
    if (++renews % 1000 == 0) ++now;
    std::string id = IdOf(rng() % n);
    table->WithLock([&](LeaseSlots& s) {
      auto lease = s.GetFloatingLicense(id, now);
      lease->UpdatedAt = now;
      lease->ExpiresAt = now + 60;
      s.UpdateFloatingLicense(*lease);
    });
  }
  corvane::models::SetSeatPools({});
}

#define SIZES ->Arg(1'000)->Arg(100'000)->Arg(1'000'000)
BENCHMARK(BM_GetById) SIZES;
BENCHMARK(BM_GetByFingerprint) SIZES;
BENCHMARK(BM_CreateOrRefresh) SIZES;
BENCHMARK(BM_Overwrite) SIZES;
BENCHMARK(BM_DropAndCreate) SIZES;
BENCHMARK(BM_Renew)->ArgsProduct({{1'000, 1'000'000}, {0, 1}});

}  // namespace
