#include "controllers/usage_controller.h"

#include <charconv>

#include "common/clock.h"
#include "common/json_text.h"
#include "common/utc_time.h"
#include "results/error_result.h"
#include "services/logger/logger.h"

namespace corvane::controllers {
namespace {

// 9999-12-31T23:59:59Z: every time keeps a four-digit year.
constexpr int64_t kLatestTime = 253402300799;

results::ErrorResult InvalidUsageRequest() {
  return {400, "INVALID_USAGE_REQUEST", "Invalid usage request!"};
}

// Drops the dashes and colons, since Windows allows no colon in a file name: 2026-12-17T06:00:00Z
// becomes 20261217T060000Z.
std::string CompactTime(int64_t t) {
  std::string text = utc_time::Rfc3339(t);
  std::erase_if(text, [](char c) { return c == '-' || c == ':'; });
  return text;
}

std::string_view StepName(int64_t step) {
  return step == usage::kMinute ? "minute"
         : step == usage::kDay  ? "day"
                                : "hour";
}

}  // namespace

results::ErrorResult UsageHistoryUnavailable() {
  return {503, "USAGE_HISTORY_UNAVAILABLE", "Usage history is unavailable!"};
}

// Unix seconds as plain digits, 0 to kLatestTime.
std::optional<int64_t> ParseTime(const std::string& text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, value);
  // std::from_chars accepts a leading minus, so the sign check is what refuses "-5" and "-0". An
  // `at` short of the end refuses trailing text such as "12x", and a number too large for int64_t
  // is reported in `ec`.
  if (text.empty() || text[0] == '-' || text[0] == '+' || ec != std::errc() ||
      at != end || value > kLatestTime) {
    return std::nullopt;
  }
  return value;
}

bool ParseRange(const QueryValue& query, int64_t now, int64_t* from,
                int64_t* to, int64_t span) {
  std::optional<std::string> f = query("from"), t = query("to");
  *to = std::min(now, kLatestTime);
  if (t) {
    auto v = ParseTime(*t);
    if (!v) return false;
    *to = *v;
  }
  *from = std::max<int64_t>(0, *to - span);
  if (f) {
    auto v = ParseTime(*f);
    if (!v) return false;
    *from = *v;
  }
  return *from <= *to;
}

bool ParseFormat(const QueryValue& query, bool* csv) {
  std::optional<std::string> format = query("format");
  *csv = format && *format == "csv";
  return !format || *format == "csv" || *format == "json";
}

// An empty value names no pool: all of them.
std::optional<std::string> PoolOf(const QueryValue& query) {
  std::optional<std::string> pool = query("pool");
  if (pool && pool->empty()) pool.reset();
  return pool;
}

// One CSV field: quoted when it holds a separator, a quote or a line
// break; a text that a spreadsheet would run as a formula is prefixed with
// an apostrophe, since host names come from clients.
void AppendCsvField(std::string& out, std::string_view field) {
  // Only the first character decides: a host name -a is written as "'-a" with its quotes, while
  // a-b stays bare. Counts go through AppendNumber instead and never get an apostrophe.
  const bool formula = !field.empty() && (field[0] == '=' || field[0] == '+' ||
                                          field[0] == '-' || field[0] == '@' ||
                                          field[0] == '\t' || field[0] == '\r');
  const bool quote =
      formula || field.find_first_of(",\"\r\n") != std::string_view::npos;
  if (!quote) {
    out.append(field);
    return;
  }
  out.push_back('"');
  if (formula) out.push_back('\'');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void AppendNumber(std::string& out, int64_t n) {
  out.append(std::to_string(n));
}

// `name` goes into the quoted file name unescaped, so it must hold no quote; both callers build it
// from fixed words.
http_server::HandlerResult SendCsv(http_server::Context& ctx,
                                   std::string_view name, int64_t from,
                                   int64_t to, std::string body) {
  ctx.SetHeader("Content-Disposition",
                "attachment; filename=\"" + std::string(name) + "-" +
                    CompactTime(from) + "-" + CompactTime(to) + ".csv\"");
  return ctx.SendString(200, std::move(body), "text/csv; charset=utf-8");
}

std::optional<UsageRequest> ParseUsageRequest(const QueryValue& query,
                                              int64_t now) {
  UsageRequest r;
  // An absent step and "hour" both leave the struct's default in place; any other text, the empty
  // one included, is refused.
  if (std::optional<std::string> step = query("step")) {
    if (*step == "minute") {
      r.Step = usage::kMinute;
    } else if (*step == "day") {
      r.Step = usage::kDay;
    } else if (*step != "hour") {
      return std::nullopt;
    }
  }
  if (!ParseRange(query, now, &r.From, &r.To) || !ParseFormat(query, &r.Csv)) {
    return std::nullopt;
  }
  // Buckets that overlap the range: from the one holding `from`.
  const int64_t first = r.From - r.From % r.Step;
  // ParseRange has ensured 0 <= From <= To, so neither the remainder above nor this quotient is
  // negative. The 1 adds the bucket that holds `To`: minutes from 0 to 5999940 give 99999 + 1 =
  // 100000 buckets, which just pass.
  if ((r.To - first) / r.Step + 1 > kMaxUsageBuckets) return std::nullopt;
  r.Pool = PoolOf(query);
  return r;
}

std::optional<EventsRequest> ParseEventsRequest(const QueryValue& query,
                                                int64_t now) {
  EventsRequest r;
  if (!ParseRange(query, now, &r.From, &r.To) || !ParseFormat(query, &r.Csv)) {
    return std::nullopt;
  }
  if (std::optional<std::string> type = query("type"); type) {
    if (*type != "take" && *type != "drop" && *type != "revoke" &&
        *type != "lapse" && *type != "deny") {
      return std::nullopt;
    }
    r.Type = std::move(type);
  }
  if (std::optional<std::string> limit = query("limit"); limit) {
    auto v = ParseTime(*limit);
    if (!v || *v < 1 || *v > kMaxEvents) return std::nullopt;
    r.Limit = *v;
  }
  if (std::optional<std::string> offset = query("offset"); offset) {
    auto v = ParseTime(*offset);
    if (!v) return std::nullopt;
    r.Offset = *v;
  }
  if (std::optional<std::string> host = query("host"); host && !host->empty()) {
    r.Host = std::move(host);
  }
  r.Pool = PoolOf(query);
  return r;
}

std::string UsageJson(const std::vector<usage::UsageRow>& rows) {
  std::string out = "[";
  for (const usage::UsageRow& r : rows) {
    // At length 1 `out` holds just the opening bracket, so the first row gets no comma before it.
    // No rows at all give "[]".
    if (out.size() > 1) out.push_back(',');
    out.append("{\"at\":");
    AppendNumber(out, r.At);
    out.append(",\"pool\":");
    json_text::AppendString(out, r.Pool);
    const usage::Counts& c = r.Counts;
    const std::pair<const char*, int64_t> counts[] = {
        {",\"peak\":", c.Peak},     {",\"takes\":", c.Takes},
        {",\"renews\":", c.Renews}, {",\"drops\":", c.Drops},
        {",\"lapses\":", c.Lapses}, {",\"denials\":", c.Denials}};
    for (const auto& [key, n] : counts) {
      out.append(key);
      AppendNumber(out, n);
    }
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

std::string UsageCsv(const std::vector<usage::UsageRow>& rows) {
  std::string out = "time,pool,peak,takes,renews,drops,lapses,denials\r\n";
  for (const usage::UsageRow& r : rows) {
    out.append(utc_time::Rfc3339(r.At)).push_back(',');
    AppendCsvField(out, r.Pool);
    const usage::Counts& c = r.Counts;
    // The order must match the columns of the header line, as nothing else ties a number to its
    // name.
    for (int64_t n :
         {c.Peak, c.Takes, c.Renews, c.Drops, c.Lapses, c.Denials}) {
      out.push_back(',');
      AppendNumber(out, n);
    }
    out.append("\r\n");
  }
  return out;
}

std::string EventsJson(const std::vector<usage::Event>& events) {
  std::string out = "[";
  for (const usage::Event& e : events) {
    if (out.size() > 1) out.push_back(',');
    out.append("{\"at\":");
    AppendNumber(out, e.At);
    const std::pair<const char*, const std::string*> texts[] = {
        {",\"type\":", &e.Type},
        {",\"id\":", &e.Id},
        {",\"pool\":", &e.Pool},
        {",\"ip\":", &e.Ip},
        {",\"hostname\":", &e.Hostname}};
    for (const auto& [key, text] : texts) {
      out.append(key);
      json_text::AppendString(out, *text);
    }
    out.append(e.Offline ? ",\"offline\":true" : ",\"offline\":false");
    out.append(",\"userHash\":");
    json_text::AppendString(out, e.UserHash);
    out.append(",\"seats\":");
    AppendNumber(out, e.Seats);
    out.append(",\"heldSeconds\":");
    AppendNumber(out, e.HeldSeconds);
    // A refusal under a policy says why; other events are as before.
    if (!e.Reason.empty()) {
      out.append(",\"reason\":");
      json_text::AppendString(out, e.Reason);
    }
    if (!e.Group.empty()) {
      out.append(",\"group\":");
      json_text::AppendString(out, e.Group);
    }
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

std::string EventsCsv(const std::vector<usage::Event>& events) {
  std::string out =
      "time,type,id,pool,ip,hostname,offline,userHash,seats,heldSeconds\r\n";
  for (const usage::Event& e : events) {
    out.append(utc_time::Rfc3339(e.At));
    for (const std::string* text :
         {&e.Type, &e.Id, &e.Pool, &e.Ip, &e.Hostname}) {
      out.push_back(',');
      AppendCsvField(out, *text);
    }
    out.append(e.Offline ? ",true," : ",false,");
    AppendCsvField(out, e.UserHash);
    out.push_back(',');
    AppendNumber(out, e.Seats);
    out.push_back(',');
    AppendNumber(out, e.HeldSeconds);
    out.append("\r\n");
  }
  return out;
}

http_server::HandlerResult GetUsage(usage::UsageHistory& history,
                                    http_server::Context& ctx) {
  logger::LogInfo("Usage request from IP address:", ctx.ClientIp());
  auto request = ParseUsageRequest(
      [&ctx](std::string_view key) { return ctx.Query(key); }, clock::Now());
  if (!request) return InvalidUsageRequest();
  auto rows =
      history.Usage(request->Step, request->From, request->To, request->Pool);
  if (!rows) return UsageHistoryUnavailable();
  if (!request->Csv) return ctx.SendJson(200, UsageJson(*rows));
  return SendCsv(ctx, "usage-" + std::string(StepName(request->Step)),
                 request->From, request->To, UsageCsv(*rows));
}

http_server::HandlerResult GetEvents(usage::UsageHistory& history,
                                     http_server::Context& ctx) {
  logger::LogInfo("Events request from IP address:", ctx.ClientIp());
  auto request = ParseEventsRequest(
      [&ctx](std::string_view key) { return ctx.Query(key); }, clock::Now());
  if (!request) return InvalidUsageRequest();
  auto events =
      history.Events(request->From, request->To, request->Type, request->Pool,
                     request->Limit, request->Host, request->Offset);
  if (!events) return UsageHistoryUnavailable();
  if (!request->Csv) return ctx.SendJson(200, EventsJson(*events));
  return SendCsv(ctx, "events", request->From, request->To, EventsCsv(*events));
}

}  // namespace corvane::controllers
