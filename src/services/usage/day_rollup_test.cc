// The client roll-up against a model that buckets every held minute by its
// local day, around the clock changes of Europe/Berlin (days of 23 and 25
// hours), and leases held across midnight.
#include "services/usage/day_rollup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

// Its own namespace, for the unity build.
namespace corvane::usage::rollup_test {
namespace {

constexpr int64_t kMin = 60;
constexpr int64_t kHr = 3600;
constexpr int64_t k2027_01_04 = 1799020800;  // a Monday, 00:00 UTC

// One seat per event, so seat-seconds equal the seconds held. The host name follows from the user,
// so each user has one row per day.
Event E(int64_t at, std::string type, std::string user, int64_t held = 0) {
  return {at,           std::move(type), "id", "cad", "10.0.0.1",
          "pc-" + user, false,           user, 1,     held};
}

// Held from 23:00 to 01:00, the lease gives 3600 seat-seconds to each day. The take, the denial
// and the peak stay with the first day; the longest hold of 7200 goes to the second, where the
// lease ended.
TEST(DayRollupTest, ALeaseAcrossMidnightSplitsItsSeatSeconds) {
  DayRollup rollup{time_zone::Zone()};
  const int64_t take = k2027_01_04 - kHr;  // 23:00 the day before
  rollup.Add(E(take, "take", "u"));
  rollup.Add(E(take + 60, "deny", "u"));
  // One second before midnight the day has not ended, so its row must stay.
  EXPECT_TRUE(rollup.TakeEnded(k2027_01_04 - 1).empty());
  rollup.Add(E(k2027_01_04 + kHr, "drop", "u", 2 * kHr));
  const std::vector<ClientDay> before = rollup.TakeEnded(k2027_01_04 + kHr);
  EXPECT_EQ(before,
            (std::vector<ClientDay>{{k2027_01_04 - 24 * kHr, "cad", "u", "pc-u",
                                     kHr, 1, 1, 0, 1, take, k2027_01_04 - 1}}));
  EXPECT_EQ(
      rollup.TakeAll(),
      (std::vector<ClientDay>{{k2027_01_04, "cad", "u", "pc-u", kHr, 0, 0,
                               2 * kHr, 0, k2027_01_04, k2027_01_04 + kHr}}));
  EXPECT_TRUE(rollup.TakeAll().empty());
}

TEST(DayRollupTest, AWholeDayOfTheClockChangeHoldsItsLength) {
  auto berlin =
      time_zone::Zone::Named("Europe/Berlin", time_zone::SystemZoneDirectory());
#ifdef _WIN32
  ASSERT_FALSE(berlin.ok());
#else
  ASSERT_TRUE(berlin.ok());
  // The hold runs from an hour before the changed day to an hour after it, so the middle row
  // covers that day in full: 23 hours make 82800 seconds, 25 make 90000. Rows come out by day,
  // which lets the checks use positions.
  for (const auto& [start, hours] : {std::pair{1806188400, 23},  // 2027-03-28
                                     std::pair{1824933600, 25}}) {
    DayRollup rollup{*berlin};
    const int64_t end = start + hours * kHr;
    rollup.Add(E(start - kHr, "take", "u"));
    rollup.Add(E(end + kHr, "lapse", "u", hours * kHr + 2 * kHr));
    std::vector<ClientDay> days = rollup.TakeAll();
    ASSERT_EQ(days.size(), 3u);
    EXPECT_EQ(days[1].Day, start);
    EXPECT_EQ(days[1].SeatSeconds, hours * kHr);
    EXPECT_EQ(days[1].LastSeen, end - 1);
    EXPECT_EQ(days[2].Day, end);
  }
#endif
}

// What the model expects of one local day and client.
struct Expected {
  int64_t seat_seconds = 0, takes = 0, denials = 0, longest = 0;
  // Opposite extremes let the first sighting set both ends without a special case.
  int64_t first = INT64_MAX, last = INT64_MIN;
  void See(int64_t t) {
    first = std::min(first, t);
    last = std::max(last, t);
  }
};

#ifndef _WIN32  // no system zone files there
TEST(DayRollupTest, AgreesWithAMinuteByMinuteModel) {
  auto berlin =
      time_zone::Zone::Named("Europe/Berlin", time_zone::SystemZoneDirectory());
  ASSERT_TRUE(berlin.ok());
  const time_zone::Zone& zone = *berlin;
  // A fixed seed gives the same events on each run.
  std::mt19937_64 rng(7);
  for (const int64_t around : {int64_t{1806188400}, int64_t{1824933600}}) {
    DayRollup rollup{zone};
    std::map<std::pair<int64_t, std::string>, Expected> model;
    auto at = [&](int64_t t, const std::string& user) -> Expected& {
      return model[{zone.LocalAt(t).Day, user}];
    };
    for (const std::string user : {"a", "b", "c"}) {
      // Starts lie 20 to 30 hours before the day of the change, and eight leases of up to 20 hours
      // follow one another, so they can run across it. All times are whole minutes, as are the
      // zone's midnights here, so no minute of the model belongs to two days.
      int64_t t = around - 30 * kHr + static_cast<int64_t>(rng() % 600) * kMin;
      for (int lease = 0; lease < 8; ++lease) {
        const int64_t held = static_cast<int64_t>(rng() % (20 * 60)) * kMin;
        rollup.Add(E(t, "take", user));
        ++at(t, user).takes;
        at(t, user).See(t);
        if (rng() % 2) {
          // With a hold of 0 minutes this denial falls after the lease's end, which is harmless:
          // both sides book it by its own time.
          rollup.Add(E(t + kMin, "deny", user));
          ++at(t + kMin, user).denials;
          at(t + kMin, user).See(t + kMin);
        }
        const int64_t end = t + held;
        rollup.Add(E(end, rng() % 2 ? "drop" : "lapse", user, held));
        for (int64_t m = t; m < end; m += kMin) {
          at(m, user).seat_seconds += kMin;
          at(m, user).See(m);
          at(m, user).See(m + kMin - 1);
        }
        at(end, user).longest = std::max(at(end, user).longest, held);
        at(end, user).See(end);
        t = end + static_cast<int64_t>(rng() % 300) * kMin;
      }
    }
    std::map<std::pair<int64_t, std::string>, Expected> got;
    for (const ClientDay& d : rollup.TakeAll()) {
      ASSERT_EQ(zone.DayStart(d.Day), d.Day);
      // The model keys days by the zone's day value, the rollup by the day's first second; this
      // converts the latter for the comparison.
      Expected& e = got[{zone.LocalAt(d.Day).Day, d.UserHash}];
      e = {d.SeatSeconds, d.Takes,     d.Denials,
           d.LongestHold, d.FirstSeen, d.LastSeen};
    }
    // Equal sizes rule out surplus rows. A missing one would show below, where the lookup creates
    // an entry of defaults that can't match.
    ASSERT_EQ(got.size(), model.size());
    for (const auto& [key, e] : model) {
      const Expected& g = got[key];
      SCOPED_TRACE(std::to_string(key.first) + " " + key.second);
      EXPECT_EQ(g.seat_seconds, e.seat_seconds);
      EXPECT_EQ(g.takes, e.takes);
      EXPECT_EQ(g.denials, e.denials);
      EXPECT_EQ(g.longest, e.longest);
      EXPECT_EQ(g.first, e.first);
      EXPECT_EQ(g.last, e.last);
    }
  }
}
#endif

TEST(DayRollupTest, AHoldOfYearsCreditsItsLastYearOnly) {
  DayRollup rollup{time_zone::Zone()};
  // The hold is as long as the time stamp itself. Its last 366 days get seat-seconds, and the end
  // at midnight opens one more row, which makes 367; that last row still shows the full length.
  rollup.Add(E(k2027_01_04, "drop", "u", k2027_01_04));  // since 1970
  const std::vector<ClientDay> days = rollup.TakeAll();
  ASSERT_EQ(days.size(), 367u);
  EXPECT_EQ(days.front().Day, k2027_01_04 - 366 * kDay);
  EXPECT_EQ(days.back().LongestHold, k2027_01_04);
}

// The user's seats go 1, 2, 1, 2, 1, 0, then the unmatched drop finds no entry, and two takes give
// 1, 2. The peak is therefore 2 although there were five takes.
TEST(DayRollupTest, PeakSeatsCountsWhatAClientHoldsAtOnce) {
  DayRollup rollup{time_zone::Zone()};
  const int64_t t = k2027_01_04 + 9 * kHr;
  rollup.Add(E(t, "take", "u"));
  rollup.Add(E(t + 1, "take", "u"));
  rollup.Add(E(t + 2, "drop", "u", 2));
  rollup.Add(E(t + 3, "take", "u"));
  rollup.Add(E(t + 4, "drop", "u", 1));
  rollup.Add(E(t + 5, "drop", "u", 2));
  rollup.Add(E(t + 6, "drop", "u", 9));  // restored at start: never counted
  rollup.Add(E(t + 7, "take", "u"));
  rollup.Add(E(t + 8, "take", "u"));
  const std::vector<ClientDay> days = rollup.Pending();
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0].PeakSeats, 2);
  EXPECT_EQ(days[0].Takes, 5);
}

}  // namespace
}  // namespace corvane::usage::rollup_test
