// The sweep gives back the memory of the leases it finds lapsed: a table
// filled with fat leases of which nine in ten then lapse keeps, measured as
// the process's resident memory, no more than twice what the tenth that
// stays holds. Once with the survivors first and the lapsed ones after them
// (a flood of takes after the regular clients), once with every tenth lease
// surviving. And the give-back's pieces interleaved with takes, renews,
// drops and saves on other threads leave a table that answers as one that
// was never shrunk. The resident memory is read on Linux only, and means
// nothing under a sanitizer, whose shadow memory it counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "main/observers.h"
#include "models/floating_license.h"
#include "platform/platform.h"
#include "repository/lease_table.h"

namespace corvane {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Resident kilobytes, 0 where the system does not say (under Wine the
// Linux figure of the whole emulation is not this program's).
int64_t ResidentKb() {
#if defined(_WIN32)
  return 0;
#endif
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

constexpr int64_t kNow = 1'000'000;

// `metadata` bytes of metadata, as a client at the request bounds sends.
models::FloatingLicense MakeLease(int n, bool survives, size_t metadata) {
  models::FloatingLicense r;
  r.Id = "lease-" + std::to_string(n);
  r.Fingerprint = "key-" + std::to_string(n);
  r.Ip = "10.0." + std::to_string(n % 256) + ".1";
  r.Hostname = "host-" + std::to_string(n);
  r.CreatedAt = r.UpdatedAt = kNow;
  r.ExpiresAt = survives ? kNow + 100'000 : kNow + 60;
  r.IsValid = true;
  for (size_t i = 0; i * 1000 < metadata; ++i) {
    r.Metadata.push_back({"k" + std::to_string(i),
                          std::string(1000, static_cast<char>('a' + i % 26))});
  }
  return r;
}

class MemoryRelease : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    models::SetGracePeriod(15);
    clock::SetForTesting(kNow);
  }
  void TearDown() override { clock::ResetForTesting(); }
  // Sweeps at a time when every lease that does not survive has lapsed,
  // and checks the line count.
  static void SweepQuietly(repository::LeaseTable& table, int lapsed) {
    clock::SetForTesting(kNow + 1000);
    testing::internal::CaptureStderr();  // a line per lapsed lease
    table.DeleteZombieLicenses(&app::SweepLapses());
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), lapsed);
  }
};

// Where the resident memory means nothing (a sanitizer, no figure), the
// sweep and the table after it are still checked.
TEST_P(MemoryRelease, ASweptTableKeepsAtMostTwiceWhatItHolds) {
  const bool measured = !kSanitized && ResidentKb() > 0;
  constexpr int kLeases = 4000;
  const bool scattered = GetParam();
  auto table = std::make_unique<repository::LeaseTable>();
  platform::ReleaseFreedMemory();
  const int64_t before = ResidentKb();
  for (int n = 0; n < kLeases; ++n) {
    const bool survives = scattered ? n % 10 == 0 : n < kLeases / 10;
    table->CreateFloatingLicense(MakeLease(n, survives, 16'000));
  }
  const int64_t full = ResidentKb() - before;
  SweepQuietly(*table, kLeases * 9 / 10);
  const int64_t kept = ResidentKb() - before;
  EXPECT_EQ(table->GetFloatingLicensesCount(), kLeases / 10);
  std::printf("filled %lld KB, after the sweep %lld KB\n",
              static_cast<long long>(full), static_cast<long long>(kept));
  if (measured) {
    EXPECT_GT(full, 30'000);  // the fill is what is measured
    EXPECT_LE(kept, 2 * full / 10);
  }
  // Still a table that works: the slots given back are taken again.
  table->CreateFloatingLicense(MakeLease(kLeases, true, 0));
  EXPECT_EQ(table->GetFloatingLicensesCount(), kLeases / 10 + 1);
}

INSTANTIATE_TEST_SUITE_P(SurvivorsFirstOrScattered, MemoryRelease,
                         ::testing::Bool());

// Every lease the workers hold at the end is found by its id and key, the
// others are not, and the list holds exactly them.
void CheckHeld(repository::LeaseTable& table, const std::vector<int>& held,
               int leases) {
  std::vector<bool> live(static_cast<size_t>(leases), false);
  for (int n : held) live[static_cast<size_t>(n)] = true;
  for (int n = 0; n < leases; ++n) {
    const models::FloatingLicense r = MakeLease(n, true, 0);
    ASSERT_EQ(table.GetFloatingLicense(r.Id).has_value(),
              live[static_cast<size_t>(n)])
        << n;
    ASSERT_EQ(
        table.GetFloatingLicenseByFingerprint(r.Fingerprint, false).has_value(),
        live[static_cast<size_t>(n)])
        << n;
  }
  EXPECT_EQ(table.GetFloatingLicenses().size(), held.size());
  EXPECT_EQ(table.GetFloatingLicensesCount(),
            static_cast<int64_t>(held.size()));
}

size_t Slots(repository::LeaseTable& table) {
  return table.WithLock(
      [](const repository::LeaseSlots& slots) { return slots.size(); });
}

// Survivors first: the sweep cuts nine tenths of the table and shrinks
// every index while a taker, a renewer, a dropper and a saver run.
TEST_F(MemoryRelease, GiveBackAmidTrafficKeepsTheTableWhole) {
  constexpr int kLeases = 60'000;
  constexpr int kKept = kLeases / 10;
  repository::LeaseTable table;
  for (int n = 0; n < kLeases; ++n) {
    table.CreateFloatingLicense(MakeLease(n, n < kKept, 0));
  }
  clock::SetForTesting(kNow + 1000);
  std::atomic<bool> done{false};
  // The worker holds leases [0, kKept) and takes new ones past kLeases, as
  // many as it drops: they fill the swept slots from the front while the
  // give-back cuts from the end.
  constexpr int kMaxTakes = 20'000;
  std::vector<int> held;
  std::thread worker([&] {
    std::mt19937 rng(7);
    int next = kLeases;
    std::vector<int> mine;
    for (int n = 0; n < kKept; ++n) mine.push_back(n);
    while (!done.load() && next < kLeases + kMaxTakes) {
      const size_t at = rng() % mine.size();
      switch (rng() % 4) {
        case 0:
          table.CreateFloatingLicense(MakeLease(next, true, 0));
          mine.push_back(next++);
          break;
        case 1:
          if (!table.DeleteFloatingLicense(MakeLease(mine[at], true, 0).Id)) {
            ADD_FAILURE() << "lease " << mine[at] << " lost";
          }
          mine[at] = mine.back();
          mine.pop_back();
          break;
        default: {
          models::FloatingLicense r = MakeLease(mine[at], true, 0);
          r.ExpiresAt = kNow + 200'000;
          table.UpdateFloatingLicense(r);
          break;
        }
      }
    }
    held = std::move(mine);
  });
  std::thread saver([&] {
    while (!done.load()) {
      size_t n = 0;
      repository::ForEachLiveLease(
          table, repository::LockHolder::kSave, 4096, nullptr,
          [&n](const repository::PackedLease&) { ++n; });
      EXPECT_GE(n, 1u);
      // A save blocks the cut while it runs: room between them.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // The longest holding by the sweep and its give-back.
  struct LongestSweep : repository::LockHoldTimes {
    std::atomic<int64_t> nanos{0};
    void Held(repository::LockHolder holder, int64_t held) override {
      if (holder != repository::LockHolder::kSweep) return;
      int64_t seen = nanos.load();
      while (held > seen && !nanos.compare_exchange_weak(seen, held)) {
      }
    }
  } times;
  repository::TimeLockHolds(&times);
  testing::internal::CaptureStderr();
  table.DeleteZombieLicenses();
  for (int round = 0; round < 20 && Slots(table) > kLeases / 2; ++round) {
    table.GiveBackMemory(0);
  }
  testing::internal::GetCapturedStderr();
  repository::TimeLockHolds(nullptr);
  done.store(true);
  worker.join();
  saver.join();
  CheckHeld(table, held, kLeases + kMaxTakes);
  EXPECT_LT(Slots(table), static_cast<size_t>(kLeases / 2));
  // Cutting the 54,000 slots in one holding takes about 57 ms in a debug
  // build; a piece takes well under a millisecond (0.2-0.5 ms measured
  // here), so this bound leaves room for a loaded machine.
  const int64_t longest = times.nanos.load();
  std::printf("longest sweep holding %lld us\n",
              static_cast<long long>(longest / 1000));
  EXPECT_LT(longest, kSanitized ? 60'000'000 : 20'000'000);
}

}  // namespace
}  // namespace corvane
