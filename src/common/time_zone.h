// Local days and hours of one time zone, for reports: stored times stay
// UTC, and a zone only says where a day or a working hour starts. Zones
// come from the system's zone database (compiled zone files), or are UTC
// or a fixed offset such as "UTC+05:30".
#ifndef CORVANE_COMMON_TIME_ZONE_H_
#define CORVANE_COMMON_TIME_ZONE_H_

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace corvane::time_zone {

// Where the system keeps its zone files; Windows has none in this form.
std::filesystem::path SystemZoneDirectory();

// A time's place in local time.
struct Local {
  int64_t Day = 0;  // local days since 1970-01-01
  int Weekday = 0;  // 0 Monday .. 6 Sunday
  int Hour = 0;     // 0 .. 23
  int Minute = 0;   // 0 .. 59
};

class Zone {
 public:
  Zone() = default;  // UTC

  // "UTC", a fixed offset "UTC+HH:MM" / "UTC-HH:MM", or a zone name such
  // as "Europe/Berlin" read from `directory`. An error for a name that is
  // not a zone name or has no readable zone file there.
  static Result<Zone> Named(std::string_view name,
                            const std::filesystem::path& directory);

  // Seconds east of UTC in force at `utc`. Past the last change a zone
  // file lists (system files list them into 2037), the last offset holds.
  int64_t OffsetAt(int64_t utc) const;
  Local LocalAt(int64_t utc) const;
  // The first instant of the local day holding `utc`, and of the day after
  // it: a day lasts 23 or 25 hours where the clocks change.
  int64_t DayStart(int64_t utc) const;
  int64_t NextDayStart(int64_t utc) const;

 private:
  std::vector<int64_t> changes_;  // UTC instants, ascending
  std::vector<int64_t> offsets_;  // in force from each change
  int64_t initial_ = 0;           // before the first change
};

}  // namespace corvane::time_zone

#endif  // CORVANE_COMMON_TIME_ZONE_H_
