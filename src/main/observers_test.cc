#include "main/observers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/clock.h"
#include "models/seat_pool.h"
#include "repository/lease_table.h"
#include "services/metrics/server_metrics.h"

namespace corvane::app {
namespace {

// The sweep's line for each lapsed lease, as the plain logger writes it,
// and its pool's lapse count.
TEST(ObserversTest, ASweepLogsAndCountsEachLapseOnce) {
  models::SetGracePeriod(15);
  metrics::Server().SetPools(models::PoolCount());
  const uint64_t counted =
      metrics::Server().Lapses[models::kDefaultPool]->Value();
  clock::SetForTesting(1000);
  repository::LeaseTable table;
  for (const auto& [id, expires] : {std::pair{"a", 2000}, {"b", 5000}}) {
    models::FloatingLicense l;
    l.Id = id;
    l.Fingerprint = id;
    l.ExpiresAt = expires;
    l.IsValid = true;
    table.CreateFloatingLicense(l);
  }
  clock::SetForTesting(3000);
  testing::internal::CaptureStderr();
  table.DeleteZombieLicenses(&SweepLapses());
  table.DeleteZombieLicenses(&SweepLapses());
  std::string err = testing::internal::GetCapturedStderr();
  clock::ResetForTesting();
  EXPECT_NE(err.find(" INF Client Id: a Floating license dropped successfully "
                     "for IP address: \n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("Client Id: b"), std::string::npos);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(metrics::Server().Lapses[models::kDefaultPool]->Value(),
            counted + 1);
}

}  // namespace
}  // namespace corvane::app
