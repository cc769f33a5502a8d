// Stats and settings answers from the configuration in force and the table.
#include "controllers/status_controller.h"

#include "common/clock.h"
#include "constants/version.h"
#include "dtos/server_stats.h"
#include "models/seat_pool.h"
#include "services/config/configuration.h"
#include "services/logger/logger.h"
#include "services/policy/policy.h"

namespace corvane::controllers {

http_server::HandlerResult GetStats(repository::LeaseTable& table,
                                    http_server::Context& ctx) {
  logger::LogInfo("Server stats request from IP address:", ctx.ClientIp());
  dtos::ServerStats stats;
  stats.LeaseDuration = config::Config().Server.LeaseDuration;
  stats.MaxOfflineLeaseDuration =
      config::Config().Server.MaxOfflineLeaseDuration;
  // Both counts under one holding of the table lock and at one time, so an
  // offline lease taken between them cannot be counted only as offline.
  table.WithLock(
      repository::LockHolder::kStats, [&stats](repository::LeaseSlots& slots) {
        const int64_t now = clock::Now();
        stats.TotalFloatingClients = slots.GetFloatingLicensesCount(now);
        stats.TotalOfflineFloatingClients =
            slots.GetOfflineFloatingLicensesCount(now);
      });
  stats.Version = constants::APP_VERSION;
  return ctx.SendJson(200, stats.ToJson());
}

namespace {

// The members a pool with rules adds, its counts read under the lock the
// pools' usage is read under (O(rules), no pass over the leases).
dtos::PoolRulesStats RulesStats(const policy::Policy& policy,
                                const policy::PoolRules& rules,
                                const repository::LeaseSlots& slots,
                                models::PoolIndex pool, int64_t now) {
  dtos::PoolRulesStats out;
  for (size_t i = 0; i < rules.reserve.size(); ++i) {
    out.Reserved.push_back({policy.GroupName(rules.reserve[i].group),
                            rules.reserve[i].seats,
                            slots.ReservedLive(pool, i, now)});
  }
  for (size_t i = 0; i < rules.max.size(); ++i) {
    out.Max.push_back({policy.GroupName(rules.max[i].group), rules.max[i].seats,
                       slots.MaximumLive(pool, i, now)});
  }
  out.OfflineSeats = rules.offline_seats;
  out.ValidFrom = rules.valid_from;
  out.ValidUntil = rules.valid_until;
  return out;
}

}  // namespace

http_server::HandlerResult GetPools(repository::LeaseTable& table,
                                    http_server::Context& ctx) {
  logger::LogInfo("Server pools request from IP address:", ctx.ClientIp());
  const policy::Policy* policy = policy::CurrentPolicy();
  std::vector<std::optional<dtos::PoolRulesStats>> rules(models::PoolCount());
  const std::vector<repository::PoolUsage> usage = table.WithLock(
      repository::LockHolder::kStats, [&](repository::LeaseSlots& slots) {
        const int64_t now = clock::Now();
        for (size_t i = 0; policy && i < rules.size(); ++i) {
          const auto pool = static_cast<models::PoolIndex>(i);
          if (const policy::PoolRules* r = policy->RulesOf(pool)) {
            rules[i] = RulesStats(*policy, *r, slots, pool, now);
          }
        }
        return slots.GetPoolUsage(now);
      });
  std::vector<dtos::PoolStats> pools;
  for (models::PoolIndex i : models::PoolsInReportOrder()) {
    const models::SeatPool& pool = models::PoolAt(i);
    // A pool that a reload added after the count was taken has none yet.
    const repository::PoolUsage u =
        i < usage.size() ? usage[i] : repository::PoolUsage{};
    pools.push_back({pool.Name, pool.Seats, u.InUse, u.OfflineInUse, u.Denied,
                     i < rules.size() ? std::move(rules[i]) : std::nullopt});
    if (!pools.back().Rules) continue;
    for (size_t r = 0; r < policy::kReasons; ++r) {
      if (u.DeniedByReason[r] == 0) continue;
      pools.back().Rules->DeniedByReason.emplace_back(
          policy::ReasonName(static_cast<policy::Reason>(r)),
          u.DeniedByReason[r]);
    }
  }
  return ctx.SendJson(200, dtos::ToJson(pools));
}

http_server::HandlerResult GetServerConfig(http_server::Context& ctx) {
  logger::LogInfo("Server config request from IP address:", ctx.ClientIp());
  dtos::ServerConfig settings{config::Config().Server.LeaseDuration,
                              config::Config().Server.MaxOfflineLeaseDuration};
  return ctx.SendJson(200, settings.ToJson());
}

}  // namespace corvane::controllers
