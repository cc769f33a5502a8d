// Stats and settings answers from the configuration in force and the table.
#include "controllers/status_controller.h"

#include "common/clock.h"
#include "constants/version.h"
#include "dtos/server_stats.h"
#include "models/seat_pool.h"
#include "services/config/configuration.h"
#include "services/logger/logger.h"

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

http_server::HandlerResult GetPools(repository::LeaseTable& table,
                                    http_server::Context& ctx) {
  logger::LogInfo("Server pools request from IP address:", ctx.ClientIp());
  const std::vector<repository::PoolUsage> usage = table.WithLock(
      repository::LockHolder::kStats, [](repository::LeaseSlots& slots) {
        return slots.GetPoolUsage(clock::Now());
      });
  std::vector<dtos::PoolStats> pools;
  for (models::PoolIndex i : models::PoolsInReportOrder()) {
    const models::SeatPool& pool = models::PoolAt(i);
    // A pool that a reload added after the count was taken has none yet.
    const repository::PoolUsage u =
        i < usage.size() ? usage[i] : repository::PoolUsage{};
    pools.push_back({pool.Name, pool.Seats, u.InUse, u.OfflineInUse, u.Denied});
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
