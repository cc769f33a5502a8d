// The reports over the usage history: who holds the seats and who is
// refused (from the client days), and how full each pool is over the
// working week (from the minute buckets, and the hour buckets where the
// minutes are no longer kept). Pure functions of their rows.
#ifndef CORVANE_SERVICES_USAGE_REPORTS_H_
#define CORVANE_SERVICES_USAGE_REPORTS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/time_zone.h"
#include "services/usage/usage_db.h"

namespace corvane::usage {

enum class ReportBy { kUser, kHost, kGroup, kReason };

// The roll-up keeps no reason: every refusal counts under the name the
// policy gives a full pool.
inline constexpr const char* kFullPool = "full";

struct TopRow {
  std::string Key;
  int64_t SeatSeconds = 0;
  int64_t Takes = 0;
  int64_t Denials = 0;
  int64_t PeakSeats = 0;
  int64_t LastSeen = 0;
  bool operator==(const TopRow&) const = default;
};

struct DenialRow {
  std::string Key;
  int64_t Denials = 0;
  bool operator==(const DenialRow&) const = default;
};

// By seat-seconds, most first (then key), at most `limit`. Groups are not
// recorded yet: by group answers no rows.
std::vector<TopRow> TopReport(const std::vector<ClientDay>& days, ReportBy by,
                              int64_t limit);
// Keys with denials, most first (then key).
std::vector<DenialRow> DenialsReport(const std::vector<ClientDay>& days,
                                     ReportBy by);

// The working week: hours [FirstHour, EndHour) of the weekdays set
// (0 Monday .. 6 Sunday), in the report's zone.
struct WorkingHours {
  int FirstHour = 8;
  int EndHour = 18;
  std::array<bool, 7> Days{true, true, true, true, true, false, false};
  bool Holds(const time_zone::Local& l) const {
    return Days[static_cast<size_t>(l.Weekday)] && l.Hour >= FirstHour &&
           l.Hour < EndHour;
  }
};

struct PoolUtilisation {
  std::string Pool;
  std::optional<int64_t> Seats;  // none: no limit
  double Average = 0;            // seats in use, over the working minutes
  int64_t Peak = 0;
  int64_t P95 = 0;
  std::optional<double> ShareAtFull;  // of working minutes; with Seats
  int64_t Denials = 0;                // within the working hours
  // Weekday x local hour: the average of each such hour's peak.
  std::array<std::array<double, 24>, 7> Matrix{};
};

struct UtilisationInput {
  std::string Pool;
  std::optional<int64_t> Seats;
};

// Over the minutes [from, to): a minute's seats in use is its bucket's
// peak, 0 without a bucket; before `minutes_from` (minutes no longer kept)
// the peak of its hour stands for it.
std::vector<PoolUtilisation> UtilisationReport(
    const std::vector<UtilisationInput>& pools,
    const std::vector<UsageRow>& minutes, const std::vector<UsageRow>& hours,
    int64_t from, int64_t to, int64_t minutes_from, const WorkingHours& work,
    const time_zone::Zone& zone);

}  // namespace corvane::usage

#endif  // CORVANE_SERVICES_USAGE_REPORTS_H_
