// The "Date" header value (IMF-fixdate), formatted once per second per
// thread, so a busy server does not format a date for every response.
#ifndef CORVANE_HTTP_SERVER_HTTP_DATE_H_
#define CORVANE_HTTP_SERVER_HTTP_DATE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::http_server {

// "Sun, 06 Nov 1994 08:49:37 GMT" for the given Unix time.
std::string FormatHttpDate(int64_t unix_seconds);

// The date for clock::Now(); the view stays valid until the next call on
// the same thread.
std::string_view CurrentHttpDate();

}  // namespace corvane::http_server

#endif  // CORVANE_HTTP_SERVER_HTTP_DATE_H_
