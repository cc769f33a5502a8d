// UTC instants as text: for file names "YYYY-MM-DDTHH-MM-SS", with dashes in
// place of colons because Windows refuses a colon in a file name, and as
// RFC 3339.
#ifndef CORVANE_COMMON_UTC_TIME_H_
#define CORVANE_COMMON_UTC_TIME_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::utc_time {

// "2024-05-06T07-08-09" for an instant in Unix seconds.
std::string FileNameTime(int64_t unix_seconds);

// The same with milliseconds, "2024-05-06T07-08-09.123", for an instant in
// Unix milliseconds. Instants before 1970 round down, like the seconds.
std::string FileNameTimeMillis(int64_t unix_millis);

// RFC 3339 in UTC, "2024-05-06T07:08:09Z", for an instant in Unix seconds.
std::string Rfc3339(int64_t unix_seconds);
// The instant an RFC 3339 date ("2026-01-01", its midnight UTC) or
// date-time ("2026-12-31T23:59:59Z", "...T10:00:00.5+02:00"; a fraction is
// dropped) stands for, or nothing when the text is neither.
std::optional<int64_t> ParseRfc3339(std::string_view text);

}  // namespace corvane::utc_time

#endif  // CORVANE_COMMON_UTC_TIME_H_
