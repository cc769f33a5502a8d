// The sweep gives back the memory of the leases it finds lapsed: a table
// filled with fat leases of which nine in ten then lapse keeps, measured as
// the process's resident memory, no more than twice what the tenth that
// stays holds. Once with the survivors first and the lapsed ones after them
// (a flood of takes after the regular clients), once with every tenth lease
// surviving. Linux only (it reads /proc/self/status); not under a
// sanitizer, whose shadow memory makes resident memory meaningless.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "common/clock.h"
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

// Resident kilobytes, 0 where the system does not say.
int64_t ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

constexpr int kLeases = 4000;
constexpr int64_t kNow = 1'000'000;

// About 16 KB of metadata, as a client at the request bounds sends.
models::FloatingLicense FatLease(int n, bool survives) {
  models::FloatingLicense r;
  r.Id = "lease-" + std::to_string(n);
  r.Fingerprint = "key-" + std::to_string(n);
  r.Ip = "10.0." + std::to_string(n % 256) + ".1";
  r.Hostname = "host-" + std::to_string(n);
  r.CreatedAt = r.UpdatedAt = kNow;
  r.ExpiresAt = survives ? kNow + 100'000 : kNow + 60;
  r.IsValid = true;
  for (int i = 0; i < 16; ++i) {
    r.Metadata.push_back({"k" + std::to_string(i),
                          std::string(1000, static_cast<char>('a' + i))});
  }
  return r;
}

class MemoryRelease : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "resident memory means nothing here";
    if (ResidentKb() == 0) GTEST_SKIP() << "no resident memory figure";
    models::SetGracePeriod(15);
    clock::SetForTesting(kNow);
  }
  void TearDown() override { clock::ResetForTesting(); }
};

TEST_P(MemoryRelease, ASweptTableKeepsAtMostTwiceWhatItHolds) {
  const bool scattered = GetParam();
  auto table = std::make_unique<repository::LeaseTable>();
  platform::ReleaseFreedMemory();
  const int64_t before = ResidentKb();
  for (int n = 0; n < kLeases; ++n) {
    const bool survives = scattered ? n % 10 == 0 : n < kLeases / 10;
    table->CreateFloatingLicense(FatLease(n, survives));
  }
  const int64_t full = ResidentKb() - before;
  clock::SetForTesting(kNow + 1000);
  testing::internal::CaptureStderr();  // a line per lapsed lease
  table->DeleteZombieLicenses();
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), kLeases * 9 / 10);
  const int64_t kept = ResidentKb() - before;
  EXPECT_EQ(table->GetFloatingLicensesCount(), kLeases / 10);
  std::printf("filled %lld KB, after the sweep %lld KB\n",
              static_cast<long long>(full), static_cast<long long>(kept));
  EXPECT_GT(full, 30'000);  // the fill is what is measured
  EXPECT_LE(kept, 2 * full / 10);
  // Still a table that works: the slots given back are taken again.
  table->CreateFloatingLicense(FatLease(kLeases, true));
  EXPECT_EQ(table->GetFloatingLicensesCount(), kLeases / 10 + 1);
}

INSTANTIATE_TEST_SUITE_P(SurvivorsFirstOrScattered, MemoryRelease,
                         ::testing::Bool());

}  // namespace
}  // namespace corvane
