// Time zones from the system's zone files: days of 23 and 25 hours where
// the clocks change, a day whose midnight was skipped, fixed offsets, and
// names that are refused.
#include "common/time_zone.h"

#include <gtest/gtest.h>

// Its own namespace, for the unity build.
namespace corvane::time_zone::zone_test {
namespace {

constexpr int64_t kHour = 3600;

#ifndef _WIN32  // no system zone files there
Zone Load(std::string_view name) {
  auto zone = Zone::Named(name, SystemZoneDirectory());
  EXPECT_TRUE(zone.ok()) << name;
  return zone.ok() ? *zone : Zone();
}

TEST(TimeZoneTest, DaysFollowTheClockChanges) {
  const Zone berlin = Load("Europe/Berlin");
  struct Case {
    int64_t at;     // an instant within the day
    int64_t start;  // the day's first instant
    int64_t hours;  // its length
  } cases[] = {
      {1806188400 + 5 * kHour, 1806188400, 23},           // 2027-03-28, spring
      {1824933600 + 24 * kHour, 1824933600, 25},          // 2027-10-31, autumn
      {1824933600, 1824933600, 25},                       // its first second
      {1799020800 - kHour + 10, 1799020800 - kHour, 24},  // 2027-01-04
  };
  for (const Case& c : cases) {
    EXPECT_EQ(berlin.DayStart(c.at), c.start) << c.at;
    EXPECT_EQ(berlin.NextDayStart(c.at) - c.start, c.hours * kHour) << c.at;
  }
  EXPECT_EQ(berlin.DayStart(1824933600 - 1), 1824933600 - 24 * kHour);
  // 02:30 of the autumn day comes twice; both are hour 2.
  EXPECT_EQ(berlin.LocalAt(1824933600 + 2 * kHour + 1800).Hour, 2);
  EXPECT_EQ(berlin.LocalAt(1824933600 + 3 * kHour + 1800).Hour, 2);
  EXPECT_EQ(berlin.LocalAt(1824933600 + 4 * kHour + 1800).Hour, 3);
  const Local monday = berlin.LocalAt(1799020800 - kHour);
  EXPECT_EQ(monday.Weekday, 0);
  EXPECT_EQ(monday.Hour, 0);

  // Havana moves its clocks forward at midnight: 2027-03-14 starts at 01:00.
  const Zone havana = Load("America/Havana");
  EXPECT_EQ(havana.DayStart(1805000400 + 10 * kHour), 1805000400);
  EXPECT_EQ(havana.LocalAt(1805000400).Hour, 1);
  EXPECT_EQ(havana.NextDayStart(1805000400) - 1805000400, 23 * kHour);
}
#endif

TEST(TimeZoneTest, UtcAndFixedOffsetsNeedNoZoneFiles) {
  for (const char* name : {"UTC", "Etc/UTC"}) {
    auto utc = Zone::Named(name, {});
    ASSERT_TRUE(utc.ok()) << name;
    EXPECT_EQ(utc->DayStart(1799020800 + 5), 1799020800);
  }
  auto india = Zone::Named("UTC+05:30", {});
  ASSERT_TRUE(india.ok());
  EXPECT_EQ(india->OffsetAt(0), 5 * kHour + 1800);
  EXPECT_EQ(india->DayStart(1799020800), 1799020800 - 5 * kHour - 1800);
  auto west = Zone::Named("UTC-08:00", {});
  ASSERT_TRUE(west.ok());
  EXPECT_EQ(west->LocalAt(1799020800).Hour, 16);
  EXPECT_EQ(west->LocalAt(1799020800).Weekday, 6);  // still Sunday
}

TEST(TimeZoneTest, NamesThatAreNotZonesAreRefused) {
  for (const char* name :
       {"", "../../etc/passwd", "/etc/localtime", "Europe//Berlin",
        "Europe/./Berlin", "Nowhere/City", "Europe", "UTC+15:00", "UTC+5",
        "UTC+05:60", "Europe/Berlin\n", "zone.tab"}) {
    EXPECT_FALSE(Zone::Named(name, SystemZoneDirectory()).ok()) << name;
  }
}

}  // namespace
}  // namespace corvane::time_zone::zone_test
