// File-name time text: the calendar at its edges (epoch, leap days, the
// century rule, the end of a year), milliseconds padded to three digits, and
// instants before 1970 rounding down.
#include "common/utc_time.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace corvane::utc_time {
namespace {

TEST(UtcTimeTest, FileNameTime) {
  struct Case {
    int64_t unix_seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00-00-00"},
      {-1, "1969-12-31T23-59-59"},
      {951782400, "2000-02-29T00-00-00"},  // 2000 is a leap year
      {951868799, "2000-02-29T23-59-59"},
      {4107542400, "2100-03-01T00-00-00"},  // 2100 is not
      {1700000000, "2023-11-14T22-13-20"},
      {1735689599, "2024-12-31T23-59-59"},
      {253402300799, "9999-12-31T23-59-59"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileNameTime(c.unix_seconds), c.text) << c.unix_seconds;
  }
}

TEST(UtcTimeTest, Rfc3339) {
  EXPECT_EQ(Rfc3339(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Rfc3339(1797487200), "2026-12-17T06:00:00Z");
  EXPECT_EQ(Rfc3339(253402300799), "9999-12-31T23:59:59Z");
}

TEST(UtcTimeTest, FileNameTimeMillis) {
  struct Case {
    int64_t unix_millis;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00-00-00.000"},
      {7, "1970-01-01T00-00-00.007"},
      {1714572187123, "2024-05-01T14-03-07.123"},
      {951868799999, "2000-02-29T23-59-59.999"},
      {951868800000, "2000-03-01T00-00-00.000"},
      {-1, "1969-12-31T23-59-59.999"},
      {-1000, "1969-12-31T23-59-59.000"},
      {-1001, "1969-12-31T23-59-58.999"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileNameTimeMillis(c.unix_millis), c.text) << c.unix_millis;
  }
}

}  // namespace
}  // namespace corvane::utc_time
