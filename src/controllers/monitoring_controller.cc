/*
 * Answers the health probe and the metrics scrape from the lease table, the counters of
 * metrics::Server(), the current policy and the process's own usage. MetricsText passes one
 * Exposition through a helper per subject; each helper names a family with Family before it adds
 * that family's samples, and Take hands over the finished text. The table's lock is held only to
 * count, in separate holdings, so figures from different helpers can belong to slightly different
 * moments. GetHealth builds its JSON by hand and takes the HTTP status from the last save and
 * journal results alone.
 */
#include "controllers/monitoring_controller.h"

#include "common/clock.h"
#include "common/json_text.h"
#include "constants/version.h"
#include "models/seat_pool.h"
#include "platform/platform.h"
#include "services/config/configuration.h"
#include "services/metrics/server_metrics.h"
#include "services/policy/policy.h"

namespace corvane::controllers {
namespace {

using metrics::LeaseOp;
using metrics::LeaseResult;

// The content type of the Prometheus text format; scrapers read the format version from it.
constexpr char kMetricsType[] = "text/plain; version=0.0.4; charset=utf-8";

// Walks a fixed table of the operation and result pairs to report. A pair missing from the table
// is never written, even if its counter moves, so a new result needs a row here too.
void LeaseRequests(metrics::Exposition& out) {
  const metrics::ServerMetrics& m = metrics::Server();
  out.Family("corvane_lease_requests_total", "counter",
             "Lease requests by operation and result.");
  struct Op {
    LeaseOp op;
    const char* name;
    // An initializer_list only points at its elements. They live as long as `ops` does, so an Op
    // must not be kept beyond this function.
    std::initializer_list<std::pair<LeaseResult, const char*>> results;
  };
  const Op ops[] = {
      {LeaseOp::kTake,
       "take",
       {{LeaseResult::kOk, "ok"},
        {LeaseResult::kDenied, "denied"},
        {LeaseResult::kInvalid, "invalid"},
        {LeaseResult::kTooLong, "too_long"},
        {LeaseResult::kTooMany, "too_many"}}},
      {LeaseOp::kRefresh, "refresh", {{LeaseResult::kOk, "ok"}}},
      {LeaseOp::kRenew,
       "renew",
       {{LeaseResult::kOk, "ok"},
        {LeaseResult::kInvalid, "invalid"},
        {LeaseResult::kNotFound, "not_found"}}},
      {LeaseOp::kDrop,
       "drop",
       {{LeaseResult::kOk, "ok"}, {LeaseResult::kNotFound, "not_found"}}},
      {LeaseOp::kRevoke,
       "revoke",
       {{LeaseResult::kOk, "ok"}, {LeaseResult::kNotFound, "not_found"}}},
  };
  const policy::Policy* policy = policy::CurrentPolicy();
  // Without rules the denied takes stay one plain sample; with rules they are split by reason.
  const bool by_reason = policy && policy->HasRules();
  for (const Op& op : ops) {
    for (const auto& [result, name] : op.results) {
      // The split takes the place of the plain denied sample, so that a sum over the family does
      // not count the same refusals twice. DeniedTakes has no operation index and belongs to
      // takes, the one operation listed with kDenied; listing kDenied for another would print the
      // takes' numbers under it.
      if (by_reason && result == LeaseResult::kDenied) {
        for (size_t r = 0; r < policy::kReasons; ++r) {
          out.Sample(
              "corvane_lease_requests_total",
              {{"op", op.name},
               {"result", name},
               {"reason", policy::ReasonName(static_cast<policy::Reason>(r))}},
              m.DeniedTakes[r].Value());
        }
        continue;
      }
      // The enum values serve as array indexes, operation first and result second.
      out.Sample("corvane_lease_requests_total",
                 {{"op", op.name}, {"result", name}},
                 m.LeaseRequests[static_cast<size_t>(op.op)]
                                [static_cast<size_t>(result)]
                                    .Value());
    }
  }
}

// Writes the live leases, the seats and the lapses of each pool. The usage is copied out under the
// lock and turned into text after its release, so writing does not hold up lease requests.
void Leases(repository::LeaseTable& table, metrics::Exposition& out) {
  const std::vector<repository::PoolUsage> usage = table.WithLock(
      repository::LockHolder::kScrape, [](repository::LeaseSlots& slots) {
        return slots.GetPoolUsage(clock::Now());
      });
  // Read after the count, so a reload in between can make this list longer than `usage`; hence the
  // bounds check in the loop.
  const std::vector<models::PoolIndex> pools = models::PoolsInReportOrder();
  out.Family("corvane_leases", "gauge", "Live leases by pool and kind.");
  for (models::PoolIndex i : pools) {
    // A pool that a reload added after the count was taken has none yet.
    if (i >= usage.size()) continue;
    const std::string& name = models::PoolAt(i).Name;
    const repository::PoolUsage& u = usage[i];
    // InUse includes the offline leases. With InUse 10 and OfflineInUse 3, the samples are online
    // 7 and offline 3, and their sum is the pool's total.
    out.Sample("corvane_leases", {{"pool", name}, {"kind", "online"}},
               u.InUse - u.OfflineInUse);
    out.Sample("corvane_leases", {{"pool", name}, {"kind", "offline"}},
               u.OfflineInUse);
  }
  out.Family("corvane_pool_seats", "gauge", "Seats of each limited pool.");
  for (models::PoolIndex i : pools) {
    const models::SeatPool& pool = models::PoolAt(i);
    // A pool without a seat limit gets no sample, rather than a number that could pass for a
    // limit.
    if (pool.Seats) {
      out.Sample("corvane_pool_seats", {{"pool", pool.Name}}, *pool.Seats);
    }
  }
  const metrics::ServerMetrics& m = metrics::Server();
  out.Family("corvane_lease_lapses_total", "counter",
             "Leases that the sweep found lapsed, by pool.");
  for (models::PoolIndex i : pools) {
    // Lapses is indexed by pool as well; a pool beyond its end is reported with 0 instead of being
    // read out of bounds.
    out.Sample("corvane_lease_lapses_total", {{"pool", models::PoolAt(i).Name}},
               i < m.Lapses.size() ? m.Lapses[i]->Value() : uint64_t{0});
  }
}

// The pools' rules, only while a policy has them: the seats each
// reservation keeps, the live leases counted by each maximum's group, and
// the end of each pool's validity. Read under one holding, O(rules).
void PoolRules(repository::LeaseTable& table, metrics::Exposition& out) {
  // The same policy pointer is used to the end, so the rule positions and group names below all
  // come from one set of rules.
  const policy::Policy* policy = policy::CurrentPolicy();
  if (policy == nullptr || !policy->HasRules()) return;
  struct GroupSample {
    std::string pool, group;
    int64_t value;
  };
  // Filled under the lock and written after it. Only the maximums' counts need the table;
  // reservations and end times come from the policy alone.
  std::vector<GroupSample> group_leases;
  const std::vector<models::PoolIndex> pools = models::PoolsInReportOrder();
  table.WithLock(
      repository::LockHolder::kScrape, [&](repository::LeaseSlots& slots) {
        // One time for all the counts, so a lease is not judged live for one group and lapsed for
        // another.
        const int64_t now = clock::Now();
        for (models::PoolIndex i : pools) {
          const policy::PoolRules* r = policy->RulesOf(i);
          // `r` is null for a pool without rules; testing it in the condition skips such a pool.
          for (size_t k = 0; r && k < r->max.size(); ++k) {
            // MaximumLive is asked by the maximum's position `k` in r->max, not by its group, so
            // the order of that list must match what the slots count by.
            group_leases.push_back({models::PoolAt(i).Name,
                                    policy->GroupName(r->max[k].group),
                                    slots.MaximumLive(i, k, now)});
          }
        }
      });
  out.Family("corvane_pool_reserved_seats", "gauge",
             "Seats each reservation keeps for its group, by pool.");
  for (models::PoolIndex i : pools) {
    const policy::PoolRules* r = policy->RulesOf(i);
    for (size_t k = 0; r && k < r->reserve.size(); ++k) {
      out.Sample("corvane_pool_reserved_seats",
                 {{"pool", models::PoolAt(i).Name},
                  {"group", policy->GroupName(r->reserve[k].group)}},
                 r->reserve[k].seats);
    }
  }
  out.Family("corvane_pool_group_leases", "gauge",
             "Live leases held by each maximum's group, by pool.");
  for (const GroupSample& g : group_leases) {
    out.Sample("corvane_pool_group_leases",
               {{"pool", g.pool}, {"group", g.group}}, g.value);
  }
  out.Family("corvane_pool_valid_until_timestamp_seconds", "gauge",
             "The end of each pool's validity, Unix seconds.");
  for (models::PoolIndex i : pools) {
    const policy::PoolRules* r = policy->RulesOf(i);
    // A pool without an end date gets no sample; a 0 would read as an end in 1970.
    if (r && r->valid_until) {
      out.Sample("corvane_pool_valid_until_timestamp_seconds",
                 {{"pool", models::PoolAt(i).Name}}, *r->valid_until);
    }
  }
}

// Writes the answers by route and code, the durations by route, and the connection figures.
void Http(metrics::Exposition& out) {
  const metrics::ServerMetrics& m = metrics::Server();
  out.Family("corvane_http_requests_total", "counter",
             "HTTP answers by route and status code.");
  for (const auto& route : m.Routes) {
    // The index in ByStatus is the status code itself: ByStatus[404] counts the 404 answers.
    for (size_t code = 0; code < route->ByStatus.size(); ++code) {
      const uint64_t n = route->ByStatus[code].Value();
      // Codes that a route has not answered are left out, or each route would add a line for each
      // possible code.
      if (n == 0) continue;
      const std::string status = std::to_string(code);
      out.Sample("corvane_http_requests_total",
                 {{"route", route->Label}, {"code", status}}, n);
    }
  }
  out.Family("corvane_http_request_duration_seconds", "histogram",
             "Time from a request's head to the end of its answer, by route.");
  for (const auto& route : m.Routes) {
    out.Samples("corvane_http_request_duration_seconds",
                {{"route", route->Label}}, route->Duration);
  }
  out.Family("corvane_http_connections", "gauge", "Open HTTP connections.");
  out.Sample("corvane_http_connections", {}, m.HttpConnections.Value());
  out.Family("corvane_http_connections_total", "counter",
             "HTTP connections accepted.");
  out.Sample("corvane_http_connections_total", {},
             m.HttpConnectionsTotal.Value());
}

// Reports how saves, journal commits and the usage history writer are doing. It reads counters
// only and takes neither the table's lock nor the store.
void Persistence(metrics::Exposition& out) {
  const metrics::ServerMetrics& m = metrics::Server();
  out.Family("corvane_save_duration_seconds", "histogram",
             "Time each save of the lease list took.");
  out.Samples("corvane_save_duration_seconds", {}, m.SaveDuration);
  out.Family("corvane_last_save_success_timestamp_seconds", "gauge",
             "When the lease list was last saved successfully (0: never).");
  out.Sample("corvane_last_save_success_timestamp_seconds", {},
             m.LastSaveSuccess.Value());
  out.Family("corvane_save_failures_total", "counter",
             "Saves of the lease list that failed.");
  out.Sample("corvane_save_failures_total", {}, m.SaveFailures.Value());
  out.Family("corvane_journal_commit_duration_seconds", "histogram",
             "Time each journal commit (write and sync) took.");
  out.Samples("corvane_journal_commit_duration_seconds", {},
              m.JournalCommitDuration);
  out.Family("corvane_journal_bytes", "gauge",
             "Bytes of records in the current journal file (without the space "
             "reserved after them).");
  out.Sample("corvane_journal_bytes", {}, m.JournalBytes.Value());
  out.Family("corvane_journal_failures_total", "counter",
             "Journal commits that failed.");
  out.Sample("corvane_journal_failures_total", {}, m.JournalFailures.Value());
  out.Family("corvane_usage_events_lost_total", "counter",
             "Usage events given up because the history writer fell too far "
             "behind.");
  out.Sample("corvane_usage_events_lost_total", {}, m.UsageEventsLost.Value());
}

// Writes the lock's holding times by holder: a histogram for the spread, and the maximum, which
// the histogram's buckets can't give exactly.
void TableLock(metrics::Exposition& out) {
  const metrics::ServerMetrics& m = metrics::Server();
  // Turns an array position into its holder's label; the positions are the LockHolder values.
  auto holder = [](size_t i) {
    return repository::LockHolderName(static_cast<repository::LockHolder>(i));
  };
  out.Family("corvane_table_lock_hold_seconds", "histogram",
             "How long each holding of the lease table's lock lasted, by "
             "holder.");
  for (size_t i = 0; i < repository::kLockHolders; ++i) {
    out.Samples("corvane_table_lock_hold_seconds", {{"holder", holder(i)}},
                *m.TableLockHold[i]);
  }
  out.Family("corvane_table_lock_hold_max_seconds", "gauge",
             "The longest holding of the lease table's lock since the start, "
             "by holder.");
  for (size_t i = 0; i < repository::kLockHolders; ++i) {
    // Kept in nanoseconds but reported in seconds, as the name says: 2500000 is written as 0.0025.
    out.Sample("corvane_table_lock_hold_max_seconds", {{"holder", holder(i)}},
               static_cast<double>(m.TableLockHoldMaxNanos[i].Value()) / 1e9);
  }
}

// These names lack the corvane prefix because they are the standard Prometheus process metrics,
// which common dashboards look for. One reading of the usage serves all four.
void Process(metrics::Exposition& out) {
  const platform::ProcessUsage u = platform::ReadProcessUsage();
  out.Family("process_resident_memory_bytes", "gauge",
             "Resident memory size in bytes.");
  out.Sample("process_resident_memory_bytes", {}, u.ResidentBytes);
  out.Family("process_cpu_seconds_total", "counter",
             "Total user and system CPU time spent in seconds.");
  out.Sample("process_cpu_seconds_total", {}, u.CpuSeconds);
  out.Family("process_open_fds", "gauge", "Number of open file descriptors.");
  out.Sample("process_open_fds", {}, u.OpenFiles);
  out.Family("process_start_time_seconds", "gauge",
             "Start time of the process since unix epoch in seconds.");
  out.Sample("process_start_time_seconds", {}, u.StartTime);
}

}  // namespace

// While any pool has a validUntil: the names of those that end within 30
// days and have not ended yet. An ended pool leaves the status "ok".
void AppendPoolsEndingSoon(std::string& body, int64_t now) {
  const policy::Policy* policy = policy::CurrentPolicy();
  if (policy == nullptr || !policy->HasRules()) return;
  // 30 days in seconds, 2592000. A pool that ends exactly that long from now is still listed; one
  // second more and it is not.
  constexpr int64_t kSoon = 30 * 86400;
  bool any = false;
  std::string names;
  for (models::PoolIndex i : models::PoolsInReportOrder()) {
    const policy::PoolRules* r = policy->RulesOf(i);
    if (r == nullptr || !r->valid_until) continue;
    // Set before the window is tested, so the field appears as an empty list when pools have end
    // dates but none is near. Without any end date the field is absent.
    any = true;
    // An end equal to `now` counts as ended.
    if (*r->valid_until <= now || *r->valid_until - now > kSoon) continue;
    if (!names.empty()) names.push_back(',');
    json_text::AppendString(names, models::PoolAt(i).Name);
  }
  // Starts with a comma, so `body` must already be an open object with at least one field in it.
  if (any) body.append(",\"poolsEndingSoon\":[").append(names).append("]");
}

// Answers 200 only while both the last save and the last journal write are good, otherwise 503
// with the same fields, so a load balancer can act on the code and a person can read the cause.
http_server::HandlerResult GetHealth(repository::LeaseTable& table,
                                     const persistence::LeaseStore& store,
                                     http_server::Context& ctx) {
  // Each status is read once and kept, so the status text, the two flags and the HTTP code can't
  // contradict each other if a save ends meanwhile.
  const bool saved = store.LastSaveStatus().ok();
  const bool journal = store.LastJournalStatus().ok();
  const int64_t now = clock::Now();
  // A probe a second must not pass over a million slots under the lock.
  const int64_t leases = table.WithLock(
      repository::LockHolder::kHealth,
      [now](repository::LeaseSlots& slots) { return slots.LiveCount(now); });
  const metrics::ServerMetrics& m = metrics::Server();
  std::string body = "{\"status\":";
  body.append(saved && journal ? "\"ok\"" : "\"degraded\"");
  body.append(",\"version\":");
  json_text::AppendString(body, constants::APP_VERSION);
  // A clock set back after the start would give a negative uptime; started at 1000 and now 990 is
  // answered as 0.
  body.append(",\"uptimeSeconds\":")
      .append(std::to_string(std::max<int64_t>(0, now - m.StartTime)));
  body.append(",\"leases\":").append(std::to_string(leases));
  body.append(",\"lastSaveAt\":").append(std::to_string(m.LastSaveAt.Value()));
  body.append(",\"lastSaveOk\":").append(saved ? "true" : "false");
  body.append(",\"journalOk\":").append(journal ? "true" : "false");
  body.append(",\"loadedAt\":")
      .append(std::to_string(config::ConfigLoadedAt()));
  // Only once some were lost, so a server that lost none answers as before.
  if (const uint64_t lost = m.UsageEventsLost.Value(); lost > 0) {
    body.append(",\"usageEventsLost\":").append(std::to_string(lost));
  }
  // Informative only: a pool about to end changes neither the status nor the code.
  AppendPoolsEndingSoon(body, now);
  body.push_back('}');
  return ctx.SendJson(saved && journal ? 200 : 503, std::move(body));
}

// Builds the whole text in a fixed order. Leases and PoolRules each take the table's lock for
// themselves, so this must not be called while the caller holds it.
std::string MetricsText(repository::LeaseTable& table) {
  metrics::Exposition out;
  const metrics::ServerMetrics& m = metrics::Server();
  out.Family("corvane_build_info", "gauge", "The running version.");
  // The value is a constant 1; the information is in the version label.
  out.Sample("corvane_build_info", {{"version", constants::APP_VERSION}},
             int64_t{1});
  out.Family("corvane_start_time_seconds", "gauge",
             "When the server started, in Unix seconds.");
  out.Sample("corvane_start_time_seconds", {}, m.StartTime);
  Leases(table, out);
  PoolRules(table, out);
  LeaseRequests(out);
  Http(out);
  Persistence(out);
  TableLock(out);
  Process(out);
  return out.Take();
}

http_server::HandlerResult GetMetrics(repository::LeaseTable& table,
                                      http_server::Context& ctx) {
  return ctx.SendString(200, MetricsText(table), kMetricsType);
}

}  // namespace corvane::controllers
