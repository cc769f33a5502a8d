// The once-a-minute gate of log lines per address: one line per address per
// period, whatever the order of addresses, and bounded memory.
#include "controllers/address_log_gate.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::controllers {
namespace {

using Clock = AddressLogGate::Clock;
using std::chrono::seconds;

TEST(AddressLogGate, OneLinePerAddressPerPeriod) {
  AddressLogGate gate(seconds(60), 100);
  const Clock::time_point t0 = Clock::now();
  EXPECT_TRUE(gate.Admit("10.0.0.1", t0));
  EXPECT_FALSE(gate.Admit("10.0.0.1", t0 + seconds(1)));
  EXPECT_TRUE(gate.Admit("10.0.0.2", t0 + seconds(59)));
  // The first address's period ends at 60 s, the second's at 119 s, across
  // the turn of the gate's generations.
  EXPECT_FALSE(gate.Admit("10.0.0.1", t0 + seconds(59)));
  EXPECT_TRUE(gate.Admit("10.0.0.1", t0 + seconds(60)));
  EXPECT_FALSE(gate.Admit("10.0.0.2", t0 + seconds(118)));
  EXPECT_FALSE(gate.Admit("10.0.0.1", t0 + seconds(119)));
  EXPECT_TRUE(gate.Admit("10.0.0.2", t0 + seconds(119)));
  EXPECT_TRUE(gate.Admit("10.0.0.1", t0 + seconds(400)));
}

TEST(AddressLogGate, RemembersBoundedAddressesAndForgetsThem) {
  AddressLogGate gate(seconds(60), 10);
  const Clock::time_point t0 = Clock::now();
  int admitted = 0;
  for (int i = 0; i < 1000; ++i) {
    admitted += gate.Admit("10.0." + std::to_string(i), t0 + seconds(i / 100));
    ASSERT_LE(gate.size(), 20u);
  }
  EXPECT_EQ(admitted, 10);  // the rest are dropped within the period
  EXPECT_TRUE(gate.Admit("10.0.999", t0 + seconds(70)));
  EXPECT_TRUE(gate.Admit("10.0.0", t0 + seconds(200)));
  EXPECT_EQ(gate.size(), 1u);
}

}  // namespace
}  // namespace corvane::controllers
