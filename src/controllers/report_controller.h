// The reports for administrators: who holds the seats, who is refused,
// and how full each pool is over the working week, as JSON or CSV.
#ifndef CORVANE_CONTROLLERS_REPORT_CONTROLLER_H_
#define CORVANE_CONTROLLERS_REPORT_CONTROLLER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "controllers/usage_controller.h"
#include "http_server/context.h"
#include "http_server/handler.h"
#include "services/usage/reports.h"
#include "services/usage/usage_history.h"

namespace corvane::controllers {

inline constexpr int64_t kMaxTopRows = 10'000;
// The longest range utilisation walks minute by minute.
inline constexpr int64_t kMaxUtilisationDays = 400;

struct ReportRequest {
  usage::ReportBy By = usage::ReportBy::kUser;
  int64_t From = 0;
  int64_t To = 0;
  std::optional<std::string> Pool;
  int64_t Limit = 50;
  usage::WorkingHours Work;
  std::string Hours = "8-18";
  std::string Days = "mon-fri";
  bool Csv = false;
};

enum class ReportKind { kTop, kDenials, kUtilisation };

// The request as the parameters give it, with the defaults (the last 30
// days before `now`); nothing when a parameter is not valid.
std::optional<ReportRequest> ParseReportRequest(ReportKind kind,
                                                const QueryValue& query,
                                                int64_t now);

std::string TopJson(const std::vector<usage::TopRow>& rows);
std::string TopCsv(const std::vector<usage::TopRow>& rows);
std::string DenialsJson(const std::vector<usage::DenialRow>& rows);
std::string DenialsCsv(const std::vector<usage::DenialRow>& rows);
std::string UtilisationJson(const std::vector<usage::PoolUtilisation>& pools);
std::string UtilisationCsv(const std::vector<usage::PoolUtilisation>& pools);

http_server::HandlerResult GetReport(ReportKind kind,
                                     usage::UsageHistory& history,
                                     http_server::Context& ctx);

}  // namespace corvane::controllers

#endif  // CORVANE_CONTROLLERS_REPORT_CONTROLLER_H_
