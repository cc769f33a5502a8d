// UTC file-name time text over the C++20 calendar (no time-zone database and
// no C library clock calls, so it is the same on every platform).
#include "common/utc_time.h"

#include <chrono>
#include <cstdio>
#include <optional>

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

namespace {

// `count` decimal digits at `at`, or nothing.
std::optional<int> Digits(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// "HH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" from `at` to the end: seconds
// after midnight, less the offset east of UTC.
std::optional<int64_t> TimeOfDay(std::string_view text, size_t at) {
  auto h = Digits(text, at, 2), m = Digits(text, at + 3, 2),
       s = Digits(text, at + 6, 2);
  if (!h || !m || !s || text[at + 2] != ':' || text[at + 5] != ':' || *h > 23 ||
      *m > 59 || *s > 60) {
    return std::nullopt;
  }
  size_t i = at + 8;
  if (i < text.size() && text[i] == '.') {
    size_t first = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == first) return std::nullopt;
  }
  int64_t seconds = *h * 3600 + *m * 60 + *s;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    return i + 1 == text.size() ? std::optional(seconds) : std::nullopt;
  }
  if (i + 6 != text.size() || (text[i] != '+' && text[i] != '-') ||
      text[i + 3] != ':') {
    return std::nullopt;
  }
  auto oh = Digits(text, i + 1, 2), om = Digits(text, i + 4, 2);
  if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
  const int64_t offset = *oh * 3600 + *om * 60;
  return text[i] == '+' ? seconds - offset : seconds + offset;
}

}  // namespace

std::optional<int64_t> ParseRfc3339(std::string_view text) {
  using namespace std::chrono;
  auto y = Digits(text, 0, 4), mo = Digits(text, 5, 2), d = Digits(text, 8, 2);
  if (!y || !mo || !d || text[4] != '-' || text[7] != '-') return std::nullopt;
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)},
                           day{static_cast<unsigned>(*d)}};
  if (!ymd.ok()) return std::nullopt;
  const int64_t midnight = sys_days{ymd}.time_since_epoch().count() * 86400;
  if (text.size() == 10) return midnight;
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') {
    return std::nullopt;
  }
  std::optional<int64_t> in_day = TimeOfDay(text, 11);
  if (!in_day) return std::nullopt;
  return midnight + *in_day;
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
