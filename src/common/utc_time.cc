// UTC file-name time text over the C++20 calendar (no time-zone database and
// no C library clock calls, so it is the same on every platform).
#include "common/utc_time.h"

#include <chrono>
#include <cstdio>

namespace corvane::utc_time {

std::string FileNameTime(int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds at{seconds{unix_seconds}};
  const sys_days day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{at - day};
  char text[40];
  std::snprintf(
      text, sizeof text, "%04d-%02u-%02uT%02d-%02d-%02d",
      static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
      static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
      static_cast<int>(hms.minutes().count()),
      static_cast<int>(hms.seconds().count()));
  return text;
}

std::string Rfc3339(int64_t unix_seconds) {
  std::string text = FileNameTime(unix_seconds);
  // "YYYY-MM-DDTHH-MM-SS": the time's dashes become colons.
  const size_t t = text.find('T');
  for (size_t i = t; i < text.size(); ++i) {
    if (text[i] == '-') text[i] = ':';
  }
  return text + "Z";
}

std::string FileNameTimeMillis(int64_t unix_millis) {
  // Floor division: -1 ms is 23:59:59.999 of the day before.
  int64_t seconds = unix_millis / 1000;
  int64_t millis = unix_millis % 1000;
  if (millis < 0) {
    --seconds;
    millis += 1000;
  }
  std::string text = FileNameTime(seconds);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis));
  text.append(fraction);
  return text;
}

}  // namespace corvane::utc_time
