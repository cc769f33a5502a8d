// The reload of the running server: every check first, then the changes,
// none of which can fail.
#include "main/reload.h"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "http_server/server.h"
#include "main/app.h"
#include "main/observers.h"
#include "models/floating_license.h"
#include "platform/platform.h"
#include "repository/lease_table.h"
#include "services/config/config.h"
#include "services/logger/logger.h"
#include "services/usage/usage_history.h"
#include "services/validator/validator.h"

namespace corvane::app {
namespace {

// A line of the plain logger ("WRN text") as the structured logger's text.
std::string_view WithoutLevel(std::string_view line) {
  for (std::string_view level : {"ERR ", "WRN ", "INF ", "DBG "}) {
    if (line.substr(0, level.size()) == level) {
      return line.substr(level.size());
    }
  }
  return line;
}

config::ReloadOutcome Refused(std::string line) {
  logger::LogError("Reload refused:", WithoutLevel(line));
  config::ReloadOutcome outcome;
  outcome.refusal = std::move(line);
  return outcome;
}

// What a reload must have ready before it changes anything.
struct Prepared {
  models::PreparedSeatPools pools;
  std::optional<http_server::TlsCredentials> tls;
};

Result<Prepared, std::string> Prepare(const config::Configuration& next,
                                      http_server::Server* server) {
  Prepared prepared;
  auto pools = models::PrepareSeatPools(SeatPoolsOf(next.Seats));
  if (!pools) {
    return "ERR Invalid config file! seats.pools: " + pools.error().message;
  }
  prepared.pools = std::move(pools.value());
  // ssl.enabled is the running value here: it waits for a restart.
  if (next.Ssl.Enabled && server != nullptr) {
    auto tls = http_server::Server::LoadTlsCredentials(
        config::ResolveSslCertificatePath(next.Ssl.CertificateFilePath),
        config::ResolveSslCertificatePath(next.Ssl.CertificateKeyFilePath));
    if (!tls) {
      return logger::getMessage(
          {"ERR SSL certificate error! Verify certificate and key paths.",
           tls.error().message});
    }
    prepared.tls = std::move(tls.value());
  }
  return prepared;
}

// Puts everything in force; nothing here can fail.
void Apply(const config::Configuration& next, Prepared prepared,
           http_server::Server* server) {
  models::ReplaceSeatPools(std::move(prepared.pools));
  models::SetGracePeriod(next.Server.LeaseDurationGracePeriod);
  logger::SetLogLevel(next.Logging.LogLevel);
  repository::TimeLockHolds(next.Monitoring.Metrics ? &LockHoldMetrics()
                                                    : nullptr);
  if (usage::UsageHistory* history = TheApp().usage.load()) {
    const config::UsageConfig& u = next.Usage;
    history->SetRetention({u.MinuteDays, u.HourDays, u.DayDays, u.EventDays});
  }
  if (server != nullptr) {
    if (prepared.tls) server->UseTlsCredentials(std::move(*prepared.tls));
    server->SetTrustedProxies(next.Proxy.TrustedProxies);
  }
}

void LogWarnings(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) logger::LogWarning(WithoutLevel(line));
}

std::atomic<config::Reloader*>& TheReloader() {
  static std::atomic<config::Reloader*> reloader{nullptr};
  return reloader;
}

}  // namespace

std::vector<models::SeatPool> SeatPoolsOf(const config::SeatsConfig& seats) {
  std::vector<models::SeatPool> pools;
  for (const config::SeatPool& p : seats.Pools)
    pools.push_back({p.Name, p.Seats});
  return pools;
}

config::ReloadOutcome ReloadConfiguration() {
  std::vector<std::string> warnings;
  auto read = config::ReadConfigAgain(
      [&warnings](const std::string& line) { warnings.push_back(line); });
  if (!read) return Refused(read.error().line);
  http_server::Server* server = TheApp().server.load();
  const std::shared_ptr<const config::Configuration> current =
      config::CurrentConfig();
  config::ReloadPlan plan = config::PlanReload(*current, std::move(*read));
  const config::Configuration& next = *plan.next;
  auto prepared = Prepare(next, server);
  if (!prepared) return Refused(prepared.error());
  // The lines a start prints after the read, in the same order.
  for (auto&& more :
       {validator::BlockListWarnings(next.Server.BlockedIps),
        config::TrustedProxyWarnings(next.Proxy.TrustedProxies)}) {
    warnings.insert(warnings.end(), more.begin(), more.end());
  }
  LogWarnings(warnings);
  config::PublishConfig(plan.next);
  Apply(next, std::move(prepared.value()), server);
  for (const std::string& key : plan.restart_needed) {
    logger::LogWarning(key, "changes at the next restart");
  }
  for (const std::string& section : plan.changed_sections) {
    logger::LogInfo("Configuration changed:", section);
  }
  logger::LogInfo("Configuration reloaded");
  config::ReloadOutcome outcome;
  outcome.reloaded = true;
  outcome.restart_needed = std::move(plan.restart_needed);
  return outcome;
}

void StartReloads() {
  auto* reloader = new config::Reloader(ReloadConfiguration);  // until the end
  TheReloader().store(reloader);
  platform::OnReloadRequest([reloader] { reloader->Request(); });
}

config::ReloadOutcome RequestReload() {
  if (config::Reloader* reloader = TheReloader().load()) {
    return reloader->RequestAndWait();
  }
  return ReloadConfiguration();
}

}  // namespace corvane::app
