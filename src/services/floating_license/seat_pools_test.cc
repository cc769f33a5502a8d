// Seat pools over a real lease table with a fixed clock: which pool a take
// picks, one lease per client per pool, refusals when a pool is full, and
// when seats come free again.
#include <gtest/gtest.h>

#include "common/clock.h"
#include "models/seat_pool.h"
#include "services/config/configuration.h"
#include "services/floating_license/floating_license.h"

namespace corvane::floating_license::seat_pools_test {
namespace {

using request_models::FloatingLicense;
using Entries = std::vector<models::Metadata>;

constexpr int64_t kT0 = 1'700'000'000;

FloatingLicense Take(std::string hostname, Entries metadata = {},
                     bool offline = false) {
  FloatingLicense r;
  r.Hostname = std::move(hostname);
  r.Metadata = std::move(metadata);
  if (offline) {
    r.Offline = true;
    r.Fingerprint = "fp-" + r.Hostname;
    r.LeaseDuration = 30;
  }
  return r;
}

Entries Product(std::string value) { return {{"product", std::move(value)}}; }

class SeatPoolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = config::Config();
    config::MutableConfig().Server.LeaseDuration = 60;
    config::MutableConfig().Seats.PoolKey = "product";
    models::SetGracePeriod(15);
    clock::SetForTesting(kT0);
  }
  void TearDown() override {
    clock::ResetForTesting();
    config::MutableConfig() = saved_;
  }

  // The id of the lease a take got, or "" when it was refused.
  std::string Got(const FloatingLicense& r,
                  const std::string& ip = "10.0.0.1") {
    TakeResult take = CreateFloatingLicense(table_, r, ip);
    return take.Lease ? take.Lease->Id : "";
  }

  repository::PoolUsage Usage(const std::string& pool) {
    return table_.WithLock([&](repository::LeaseSlots& s) {
      return s.GetPoolUsage(clock::Now())[models::PoolIndexOf(pool)];
    });
  }

  config::Configuration saved_;
  models::ScopedSeatPoolsForTesting pools_{
      {{"cad-pro", 2}, {"viewer", 1}, {"empty", 0}}};
  repository::LeaseTable table_;
};

TEST_F(SeatPoolsTest, TheFirstEntryOfThePoolKeyNamesThePool) {
  struct Case {
    const char* what;
    std::string pool_key;
    Entries metadata;
    std::string pool;
  } cases[] = {
      {"listed name", "product", Product("cad-pro"), "cad-pro"},
      {"key in another case", "product", {{"PRODUCT", "viewer"}}, "viewer"},
      {"key folds beyond ASCII (Kelvin sign)",
       "kind",
       {{"\u212Aind", "viewer"}},
       "viewer"},
      {"first matching entry wins",
       "product",
       {{"other", "viewer"}, {"Product", "cad-pro"}, {"product", "viewer"}},
       "cad-pro"},
      {"value compared byte for byte", "product", Product("CAD-PRO"),
       "default"},
      {"unlisted value", "product", Product("nope"), "default"},
      {"no entry", "product", {}, "default"},
      {"empty pool key", "", Product("cad-pro"), "default"},
      {"\"default\" itself", "product", Product("default"), "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    config::MutableConfig().Seats.PoolKey = c.pool_key;
    EXPECT_EQ(models::PoolAt(PoolOfTake(Take("pc", c.metadata))).Name, c.pool);
  }
}

TEST_F(SeatPoolsTest, OneLeasePerClientPerPool) {
  const std::string cad = Got(Take("pc", Product("cad-pro")));
  const std::string viewer = Got(Take("pc", Product("viewer")));
  ASSERT_NE(cad, "");
  ASSERT_NE(viewer, "");
  EXPECT_NE(cad, viewer);
  // A second take for a pool refreshes that pool's lease.
  clock::SetForTesting(kT0 + 10);
  EXPECT_EQ(Got(Take("pc", Product("viewer"))), viewer);
  EXPECT_EQ(table_.GetFloatingLicense(viewer)->ExpiresAt, kT0 + 70);
  EXPECT_EQ(table_.GetFloatingLicense(cad)->ExpiresAt, kT0 + 60);
  EXPECT_EQ(table_.GetFloatingLicense(cad)->Pool, "cad-pro");
  EXPECT_EQ(Usage("cad-pro").InUse, 1);
  EXPECT_EQ(Usage("viewer").InUse, 1);
}

TEST_F(SeatPoolsTest, AFullPoolRefusesNewLeasesOnly) {
  const std::string a = Got(Take("a", Product("cad-pro")));
  const std::string b = Got(Take("b", Product("cad-pro"), /*offline=*/true));
  ASSERT_NE(a, "");
  ASSERT_NE(b, "");
  // Online and offline leases share the seats.
  EXPECT_EQ(Got(Take("c", Product("cad-pro"))), "");
  EXPECT_EQ(Got(Take("d", Product("cad-pro"), true)), "");
  EXPECT_EQ(Usage("cad-pro").Denied, 2);
  EXPECT_EQ(Usage("cad-pro").InUse, 2);
  EXPECT_EQ(Usage("cad-pro").OfflineInUse, 1);
  EXPECT_EQ(table_.GetFloatingLicensesCount(), 2);
  // The holders refresh and renew as before.
  EXPECT_EQ(Got(Take("a", Product("cad-pro"))), a);
  EXPECT_TRUE(RenewFloatingLicense(table_, b, Take("b"), "10.0.0.1").Lease);
  // Other pools are unaffected; a pool of no seats refuses every take.
  EXPECT_NE(Got(Take("c", Product("viewer"))), "");
  EXPECT_NE(Got(Take("c")), "");  // default: no limit
  EXPECT_EQ(Got(Take("c", Product("empty"))), "");
  TakeResult refused =
      CreateFloatingLicense(table_, Take("e", Product("empty")), "10.0.0.1");
  EXPECT_FALSE(refused.Lease);
  EXPECT_EQ(models::PoolAt(refused.Pool).Name, "empty");
}

TEST_F(SeatPoolsTest, SeatsFreeAtTheDropOrTheSecondALeaseStopsBeingLive) {
  const std::string a = Got(Take("a", Product("viewer")));
  ASSERT_NE(a, "");
  EXPECT_EQ(Got(Take("b", Product("viewer"))), "");
  ASSERT_TRUE(table_.DeleteFloatingLicense(a));
  const std::string b = Got(Take("b", Product("viewer")));
  ASSERT_NE(b, "");
  // Live until expiry plus grace inclusive; free the second after, before
  // any sweep has cleared it.
  clock::SetForTesting(kT0 + 60 + 15);
  EXPECT_EQ(Got(Take("c", Product("viewer"))), "");
  clock::SetForTesting(kT0 + 60 + 16);
  EXPECT_NE(Got(Take("c", Product("viewer"))), "");
}

TEST_F(SeatPoolsTest, ARenewNamingAnotherPoolKeepsThePool) {
  const std::string a = Got(Take("a", Product("viewer")));
  auto renewed =
      RenewFloatingLicense(table_, a, Take("a", Product("cad-pro")), "10.0.0.1")
          .Lease;
  ASSERT_TRUE(renewed);
  const models::FloatingLicense stored = *table_.GetFloatingLicense(a);
  EXPECT_EQ(stored.Pool, "viewer");
  EXPECT_EQ(stored.Metadata, Product("cad-pro"));  // merged as always
  EXPECT_EQ(Usage("viewer").InUse, 1);
  EXPECT_EQ(Usage("cad-pro").InUse, 0);
}

TEST_F(SeatPoolsTest, SeatsLoweredBelowTheLiveLeasesKeepThemAndRefuseNewOnes) {
  // Leases restored into a pool that now has fewer seats than it holds.
  for (const char* id : {"r1", "r2", "r3"}) {
    models::FloatingLicense r;
    r.Id = id;
    r.Fingerprint = std::string("key-") + id;
    r.ExpiresAt = kT0 + 60;
    r.IsValid = true;
    r.Pool = "cad-pro";
    table_.CreateFloatingLicense(r);
  }
  EXPECT_EQ(Usage("cad-pro").InUse, 3);
  EXPECT_EQ(Got(Take("new", Product("cad-pro"))), "");
  ASSERT_TRUE(table_.DeleteFloatingLicense("r1"));
  EXPECT_EQ(Got(Take("new", Product("cad-pro"))), "");  // 2 of 2
  ASSERT_TRUE(table_.DeleteFloatingLicense("r2"));
  EXPECT_NE(Got(Take("new", Product("cad-pro"))), "");
}

}  // namespace
}  // namespace corvane::floating_license::seat_pools_test
