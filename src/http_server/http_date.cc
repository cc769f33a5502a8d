// IMF-fixdate without the C library's time functions, which differ between
// platforms and are not all thread-safe.
#include "http_server/http_date.h"

#include <cstdio>
#include <limits>

#include "common/clock.h"

namespace corvane::http_server {
namespace {

// Rounds down where C++ rounds toward zero: -1 / 86400 is 0, but the second before the epoch
// belongs to day -1.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct CivilDate {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Days since 1970-01-01 to the proleptic Gregorian calendar.
CivilDate CivilFromDays(int64_t z) {
  // Counts from 0000-03-01 instead. With years starting in March, the leap day falls at the end of
  // the year.
  z += 719468;
  // The calendar repeats every 400 years, or 146097 days. Day 11016 becomes 730484: era 4, day
  // 146096, year 399 of the era, day 365 of that year, hence 2000-02-29.
  const int64_t era = FloorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next calendar year, so one is added.
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

}  // namespace

std::string FormatHttpDate(int64_t unix_seconds) {
  static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed",
                                              "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                            "May", "Jun", "Jul", "Aug",
                                            "Sep", "Oct", "Nov", "Dec"};
  // Keep the year arithmetic far from overflow for absurd clock values.
  constexpr int64_t kLimit = int64_t{1} << 45;
  if (unix_seconds > kLimit) unix_seconds = kLimit;
  if (unix_seconds < -kLimit) unix_seconds = -kLimit;
  const int64_t days = FloorDiv(unix_seconds, 86400);
  const int64_t secs = unix_seconds - days * 86400;
  const CivilDate date = CivilFromDays(days);
  int64_t weekday = (days + 4) % 7;  // 1970-01-01 was a Thursday
  // The remainder is negative before the epoch: day -5 gives -1, then 6, Saturday.
  if (weekday < 0) weekday += 7;
  char buf[64];
  int n = std::snprintf(
      buf, sizeof buf, "%s, %02u %s %04lld %02d:%02d:%02d GMT",
      kWeekdays[weekday], date.day, kMonths[date.month - 1],
      static_cast<long long>(date.year), static_cast<int>(secs / 3600),
      static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return std::string(buf, static_cast<size_t>(n));
}

// Cached per thread, so no lock is needed. The view lasts until the same thread calls again in
// another second, so callers must copy it promptly, as Finish does.
std::string_view CurrentHttpDate() {
  thread_local int64_t cached_second = std::numeric_limits<int64_t>::min();
  thread_local std::string cached;
  const int64_t now = clock::Now();
  if (now != cached_second) {
    cached = FormatHttpDate(now);
    cached_second = now;
  }
  return cached;
}

}  // namespace corvane::http_server
