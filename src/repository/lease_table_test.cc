#include "repository/lease_table.h"

#include <gtest/gtest.h>

namespace corvane::repository {
namespace {
TEST(LeaseTable, EmptyTable) {
  LeaseSlots t;
  EXPECT_EQ(t.GetFloatingLicensesCount(100), 0);
}
}  // namespace
}  // namespace corvane::repository
