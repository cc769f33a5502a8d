#include "services/validator/validator.h"

#include <gtest/gtest.h>

namespace corvane::validator {
namespace {

TEST(ValidateIpAddress, ExactByteComparison) {
  const std::vector<std::string> blocked = {"10.0.0.5", "010.000.000.005",
                                            "FE80::1"};
  struct {
    const char* ip;
    bool passes;
  } cases[] = {
      {"10.0.0.5", false}, {"10.0.0.50", true}, {"10.0.0.", true},
      {"10.0.0.05", true}, {"fe80::1", true},   {"FE80::1", false},
  };
  for (auto c : cases)
    EXPECT_EQ(ValidateIpAddress(c.ip, blocked), c.passes) << c.ip;
  EXPECT_TRUE(ValidateIpAddress("1.2.3.4", {}));
}

}  // namespace
}  // namespace corvane::validator
