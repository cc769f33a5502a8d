/*
 * Serves the top, denials and utilisation reports as JSON or CSV. GetReport turns the query into a
 * ReportRequest, reads the usage history, lets the usage library compute the rows and passes them
 * to the writer for the kind and format. Top and denials are computed from per-day client rows,
 * utilisation from minute rows joined with hour rows for older times. A bad query is refused
 * before the history is read, and a failed history read gives the unavailable answer instead of a
 * partial report.
 */
#include "controllers/report_controller.h"

#include <cstdio>

#include "common/clock.h"
#include "common/json_text.h"
#include "common/utc_time.h"
#include "models/seat_pool.h"
#include "results/error_result.h"
#include "services/logger/logger.h"

namespace corvane::controllers {
namespace {

// The position is the day number used for WorkingHours::Days and the matrix rows, so Monday must
// stay 0. The same names head the CSV's matrix columns.
constexpr const char* kWeekdays[] = {"mon", "tue", "wed", "thu",
                                     "fri", "sat", "sun"};

results::ErrorResult InvalidReportRequest() {
  return {400, "INVALID_REPORT_REQUEST", "Invalid report request!"};
}

// A missing `by` means user. Grouping by reason is accepted for denials only; other values give
// nullopt, which the caller refuses.
std::optional<usage::ReportBy> ParseBy(ReportKind kind,
                                       const std::optional<std::string>& by) {
  if (!by || *by == "user") return usage::ReportBy::kUser;
  if (*by == "host") return usage::ReportBy::kHost;
  if (*by == "group") return usage::ReportBy::kGroup;
  if (*by == "reason" && kind == ReportKind::kDenials) {
    return usage::ReportBy::kReason;
  }
  return std::nullopt;
}

// "8-18": the hours from 8 up to 18, within 0 to 24.
bool ParseHours(const std::string& text, usage::WorkingHours* work) {
  const size_t dash = text.find('-');
  if (dash == std::string::npos) return false;
  auto first = ParseTime(text.substr(0, dash));
  auto end = ParseTime(text.substr(dash + 1));
  // The end hour is exclusive, so 0-24 is the whole day, while 8-8 and 18-8 are refused: a span
  // can't be empty or run past midnight.
  if (!first || !end || *first >= *end || *end > 24) return false;
  work->FirstHour = static_cast<int>(*first);
  work->EndHour = static_cast<int>(*end);
  return true;
}

// Matches the exact lower-case names; -1 stands for anything else, the empty text included.
int WeekdayOf(std::string_view name) {
  for (int d = 0; d < 7; ++d) {
    if (name == kWeekdays[d]) return d;
  }
  return -1;
}

// "mon-fri", "sat,sun" or "mon,wed-fri": days and ascending ranges.
bool ParseDays(const std::string& text, usage::WorkingHours* work) {
  // Clears the days first, so only those named in the text count.
  work->Days.fill(false);
  size_t at = 0;
  // With `<=` an empty text or a trailing comma still gives one empty item, which is then refused.
  // For "mon," the second round starts at 4, the text's size, and finds no name. After a proper
  // last item `at` is size + 1 and the loop ends.
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    const std::string_view item(text.data() + at, comma - at);
    const size_t dash = item.find('-');
    // Without a dash, `dash` is npos and substr takes the whole item.
    const int first = WeekdayOf(item.substr(0, dash));
    const int last = dash == std::string_view::npos
                         ? first
                         : WeekdayOf(item.substr(dash + 1));
    // The second test also catches an unknown last day, which is -1. "fri-mon" is 4 to 0 and is
    // refused too. Days set by earlier items stay set, so `work` is of no use after false.
    if (first < 0 || last < first) return false;
    for (int d = first; d <= last; ++d)
      work->Days[static_cast<size_t>(d)] = true;
    at = comma + 1;
  }
  return true;
}

// `digits` decimals at most, without trailing zeros: 12.5, 3, 0.14.
void AppendDecimal(std::string& out, double v, int digits = 2) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  // The point is what stops the loop above: 10.00 becomes "10." and then "10", not "1". So
  // `digits` must be at least 1.
  if (s.back() == '.') s.pop_back();
  out.append(s);
}

// Converted to double before the division, so part hours survive: 5400 seat seconds are 1.5.
double SeatHours(int64_t seat_seconds) {
  return static_cast<double>(seat_seconds) / usage::kHour;
}

}  // namespace

// Reads the keys common to all kinds first, then those of the kind. Any value that does not parse
// refuses the whole request; a key that the kind does not use is not looked at.
std::optional<ReportRequest> ParseReportRequest(ReportKind kind,
                                                const QueryValue& query,
                                                int64_t now) {
  ReportRequest r;
  if (!ParseRange(query, now, &r.From, &r.To, 30 * usage::kDay) ||
      !ParseFormat(query, &r.Csv)) {
    return std::nullopt;
  }
  r.Pool = PoolOf(query);
  if (kind == ReportKind::kUtilisation) {
    // A missing key keeps the default text of ReportRequest, which goes through the same parsing
    // as a given one.
    if (auto hours = query("hours")) r.Hours = *hours;
    if (auto days = query("days")) r.Days = *days;
    if (!ParseHours(r.Hours, &r.Work) || !ParseDays(r.Days, &r.Work) ||
        r.To - r.From > kMaxUtilisationDays * usage::kDay) {
      return std::nullopt;
    }
    return r;
  }
  auto by = ParseBy(kind, query("by"));
  if (!by) return std::nullopt;
  r.By = *by;
  // Only the top report has a limit. One out of range is refused, not cut down to the maximum.
  if (auto limit = query("limit"); limit && kind == ReportKind::kTop) {
    auto v = ParseTime(*limit);
    if (!v || *v < 1 || *v > kMaxTopRows) return std::nullopt;
    r.Limit = *v;
  }
  return r;
}

std::string TopJson(const std::vector<usage::TopRow>& rows) {
  std::string out = "[";
  for (const usage::TopRow& r : rows) {
    // The text starts as "[", so a size above 1 means that a row is already written. No rows give
    // "[]".
    if (out.size() > 1) out.push_back(',');
    out.append("{\"key\":");
    json_text::AppendString(out, r.Key);
    out.append(",\"seatHours\":");
    AppendDecimal(out, SeatHours(r.SeatSeconds));
    // Each text carries its comma and colon, so the pairs follow seatHours directly.
    const std::pair<const char*, int64_t> counts[] = {
        {",\"takes\":", r.Takes},
        {",\"denials\":", r.Denials},
        {",\"peakSeats\":", r.PeakSeats},
        {",\"lastSeen\":", r.LastSeen}};
    for (const auto& [key, n] : counts) {
      out.append(key);
      AppendNumber(out, n);
    }
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

// The fields must be written in the order of this heading. Here lastSeen is a readable UTC time,
// while the JSON gives the number.
std::string TopCsv(const std::vector<usage::TopRow>& rows) {
  std::string out = "key,seatHours,takes,denials,peakSeats,lastSeen\r\n";
  for (const usage::TopRow& r : rows) {
    AppendCsvField(out, r.Key);
    out.push_back(',');
    AppendDecimal(out, SeatHours(r.SeatSeconds));
    for (int64_t n : {r.Takes, r.Denials, r.PeakSeats}) {
      out.push_back(',');
      AppendNumber(out, n);
    }
    out.append(",").append(utc_time::Rfc3339(r.LastSeen)).append("\r\n");
  }
  return out;
}

std::string DenialsJson(const std::vector<usage::DenialRow>& rows) {
  std::string out = "[";
  for (const usage::DenialRow& r : rows) {
    if (out.size() > 1) out.push_back(',');
    out.append("{\"key\":");
    json_text::AppendString(out, r.Key);
    out.append(",\"denials\":");
    AppendNumber(out, r.Denials);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

std::string DenialsCsv(const std::vector<usage::DenialRow>& rows) {
  std::string out = "key,denials\r\n";
  for (const usage::DenialRow& r : rows) {
    AppendCsvField(out, r.Key);
    out.push_back(',');
    AppendNumber(out, r.Denials);
    out.append("\r\n");
  }
  return out;
}

std::string UtilisationJson(const std::vector<usage::PoolUtilisation>& pools) {
  std::string out = "[";
  for (const usage::PoolUtilisation& p : pools) {
    if (out.size() > 1) out.push_back(',');
    out.append("{\"pool\":");
    json_text::AppendString(out, p.Pool);
    out.append(",\"seats\":");
    // No seat count is written as null, to keep it apart from a pool with 0 seats.
    if (p.Seats)
      AppendNumber(out, *p.Seats);
    else
      out.append("null");
    out.append(",\"average\":");
    AppendDecimal(out, p.Average);
    out.append(",\"peak\":");
    AppendNumber(out, p.Peak);
    out.append(",\"p95\":");
    AppendNumber(out, p.P95);
    out.append(",\"shareAtFull\":");
    // A share lies between 0 and 1, so it gets four decimals: 0.0312 would otherwise shrink to
    // 0.03.
    if (p.ShareAtFull)
      AppendDecimal(out, *p.ShareAtFull, 4);
    else
      out.append("null");
    out.append(",\"denials\":");
    AppendNumber(out, p.Denials);
    out.append(",\"matrix\":[");
    // Seven rows of 24 hours, Monday first.
    for (size_t d = 0; d < 7; ++d) {
      out.append(d ? ",[" : "[");
      for (size_t h = 0; h < 24; ++h) {
        if (h) out.push_back(',');
        AppendDecimal(out, p.Matrix[d][h]);
      }
      out.push_back(']');
    }
    out.append("]}");
  }
  out.push_back(']');
  return out;
}

std::string UtilisationCsv(const std::vector<usage::PoolUtilisation>& pools) {
  std::string out = "pool,seats,average,peak,p95,shareAtFull,denials";
  // Adds 7 times 24 = 168 columns to the seven fixed ones, named by day and two-digit hour, such
  // as mon09 and fri18.
  for (const char* day : kWeekdays) {
    for (int h = 0; h < 24; ++h) {
      out.append(",").append(day);
      out.push_back(static_cast<char>('0' + h / 10));
      out.push_back(static_cast<char>('0' + h % 10));
    }
  }
  out.append("\r\n");
  for (const usage::PoolUtilisation& p : pools) {
    AppendCsvField(out, p.Pool);
    out.push_back(',');
    // A missing number leaves the field empty but keeps its comma, so later values stay under
    // their headings.
    if (p.Seats) AppendNumber(out, *p.Seats);
    out.push_back(',');
    AppendDecimal(out, p.Average);
    for (int64_t n : {p.Peak, p.P95}) {
      out.push_back(',');
      AppendNumber(out, n);
    }
    out.push_back(',');
    if (p.ShareAtFull) AppendDecimal(out, *p.ShareAtFull, 4);
    out.push_back(',');
    AppendNumber(out, p.Denials);
    // Day outside and hour inside, as in the heading's loops; the two must change together.
    for (const auto& day : p.Matrix) {
      for (double v : day) {
        out.push_back(',');
        AppendDecimal(out, v);
      }
    }
    out.append("\r\n");
  }
  return out;
}

namespace {

// The pools utilisation covers: the one asked for (with its seats when it
// is configured), or every configured pool.
std::vector<usage::UtilisationInput> PoolsOf(
    const std::optional<std::string>& pool) {
  std::vector<usage::UtilisationInput> pools;
  if (pool) {
    // The name is compared because the index found for an unconfigured name can lead to another
    // pool's entry; such a pool is reported without seats.
    const models::SeatPool& p = models::PoolAt(models::PoolIndexOf(*pool));
    pools.push_back({*pool, p.Name == *pool ? p.Seats : std::nullopt});
    return pools;
  }
  for (models::PoolIndex i : models::PoolsInReportOrder()) {
    pools.push_back({models::PoolAt(i).Name, models::PoolAt(i).Seats});
  }
  return pools;
}

// Reads the range from two resolutions split at minutes_from and joins them in one report; nullopt
// when either read fails.
std::optional<std::vector<usage::PoolUtilisation>> Utilisation(
    usage::UsageHistory& history, const ReportRequest& r, int64_t now) {
  // Minutes older than their retention (with an hour to spare for the
  // hourly prune) are read from their hour.
  const int64_t minutes_from =
      now - history.MinuteDays() * usage::kDay + usage::kHour;
  std::vector<usage::UsageRow> minutes, hours;
  // With MinuteDays 7 the split lies 6 days and 23 hours before `now`. A report on the last two
  // days reads minutes only, one on the last 30 days reads both, and one that ends before the
  // split reads hours only.
  if (r.To >= minutes_from) {
    auto got = history.Usage(usage::kMinute, std::max(r.From, minutes_from),
                             r.To, r.Pool);
    if (!got) return std::nullopt;
    minutes = std::move(*got);
  }
  if (r.From < minutes_from) {
    auto got = history.Usage(usage::kHour, r.From, std::min(r.To, minutes_from),
                             r.Pool);
    if (!got) return std::nullopt;
    hours = std::move(*got);
  }
  // The end is passed as one past r.To, so that the second r.To itself is covered.
  return usage::UtilisationReport(PoolsOf(r.Pool), minutes, hours, r.From,
                                  r.To + 1, minutes_from, r.Work,
                                  history.Zone());
}

}  // namespace

http_server::HandlerResult GetReport(ReportKind kind,
                                     usage::UsageHistory& history,
                                     http_server::Context& ctx) {
  logger::LogInfo("Report request from IP address:", ctx.ClientIp());
  // One time serves both the parsing of the range and the split between minutes and hours.
  const int64_t now = clock::Now();
  auto request = ParseReportRequest(
      kind, [&ctx](std::string_view key) { return ctx.Query(key); }, now);
  if (!request) return InvalidReportRequest();
  const ReportRequest& r = *request;
  std::string body;
  if (kind == ReportKind::kUtilisation) {
    auto pools = Utilisation(history, r, now);
    if (!pools) return UsageHistoryUnavailable();
    body = r.Csv ? UtilisationCsv(*pools) : UtilisationJson(*pools);
  } else {
    // These rows are kept by day, so the start moves back to the beginning of its day in the
    // history's zone. A range that starts at 15:00 thus takes in that whole day.
    auto days =
        history.ClientDays(history.Zone().DayStart(r.From), r.To, r.Pool);
    if (!days) return UsageHistoryUnavailable();
    if (kind == ReportKind::kTop) {
      auto rows = usage::TopReport(*days, r.By, r.Limit);
      body = r.Csv ? TopCsv(rows) : TopJson(rows);
    } else {
      auto rows = usage::DenialsReport(*days, r.By);
      body = r.Csv ? DenialsCsv(rows) : DenialsJson(rows);
    }
  }
  // JSON goes out directly; SendCsv also gets the report's name and range.
  if (!r.Csv) return ctx.SendJson(200, std::move(body));
  const char* name = kind == ReportKind::kTop       ? "report-top"
                     : kind == ReportKind::kDenials ? "report-denials"
                                                    : "report-utilisation";
  return SendCsv(ctx, name, r.From, r.To, std::move(body));
}

}  // namespace corvane::controllers
