// The usage history answers for administrators: usage per pool and bucket,
// and the lease events, as JSON or CSV.
#ifndef CORVANE_CONTROLLERS_USAGE_CONTROLLER_H_
#define CORVANE_CONTROLLERS_USAGE_CONTROLLER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_server/context.h"
#include "http_server/handler.h"
#include "results/error_result.h"
#include "services/usage/usage_db.h"
#include "services/usage/usage_history.h"

namespace corvane::controllers {

// The most buckets one usage answer holds, and the most events.
inline constexpr int64_t kMaxUsageBuckets = 100'000;
inline constexpr int64_t kMaxEvents = 100'000;

// A query parameter's decoded value, or nothing when it is absent.
using QueryValue = std::function<std::optional<std::string>(std::string_view)>;

struct UsageRequest {
  int64_t Step = usage::kHour;
  int64_t From = 0;
  int64_t To = 0;
  std::optional<std::string> Pool;
  bool Csv = false;
};

struct EventsRequest {
  int64_t From = 0;
  int64_t To = 0;
  std::optional<std::string> Type;
  std::optional<std::string> Pool;
  std::optional<std::string> Host;  // a part of the host name, any case
  int64_t Limit = 1000;
  int64_t Offset = 0;  // events skipped, newest first (paging)
  bool Csv = false;
};

// Shared with the reports.
// 503: the usage database cannot be read now.
results::ErrorResult UsageHistoryUnavailable();
// Unix seconds as plain digits, 0 to 9999-12-31T23:59:59Z.
std::optional<int64_t> ParseTime(const std::string& text);
// `from` and `to` (default `span` seconds up to now); false when a time is
// not valid or from lies after to.
bool ParseRange(const QueryValue& query, int64_t now, int64_t* from,
                int64_t* to, int64_t span = usage::kDay);
bool ParseFormat(const QueryValue& query, bool* csv);
// An empty value names no pool: all of them.
std::optional<std::string> PoolOf(const QueryValue& query);
// One CSV field: quoted when it holds a separator, a quote or a line
// break; a text that a spreadsheet would run as a formula is prefixed with
// an apostrophe, since host names come from clients.
void AppendCsvField(std::string& out, std::string_view field);
void AppendNumber(std::string& out, int64_t n);
// A CSV answer named `name`-FROM-TO.csv for download.
http_server::HandlerResult SendCsv(http_server::Context& ctx,
                                   std::string_view name, int64_t from,
                                   int64_t to, std::string body);

// The requests as the parameters give them, with the defaults (the last
// 24 hours before `now`); nothing when a parameter is not valid.
std::optional<UsageRequest> ParseUsageRequest(const QueryValue& query,
                                              int64_t now);
std::optional<EventsRequest> ParseEventsRequest(const QueryValue& query,
                                                int64_t now);

// The answers' bodies.
std::string UsageJson(const std::vector<usage::UsageRow>& rows);
std::string UsageCsv(const std::vector<usage::UsageRow>& rows);
std::string EventsJson(const std::vector<usage::Event>& events);
std::string EventsCsv(const std::vector<usage::Event>& events);

http_server::HandlerResult GetUsage(usage::UsageHistory& history,
                                    http_server::Context& ctx);
http_server::HandlerResult GetEvents(usage::UsageHistory& history,
                                     http_server::Context& ctx);

}  // namespace corvane::controllers

#endif  // CORVANE_CONTROLLERS_USAGE_CONTROLLER_H_
