// startServer: the HTTP application, its routes, the restored lease list and
// the sweep, then listening until the process ends or listening fails.
#include "http_server/server.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/json_text.h"
#include "common/path_text.h"
#include "common/time_zone.h"
#include "constants/version.h"
#include "controllers/error_handler.h"
#include "controllers/lease_controller.h"
#include "http_server/embedded_files.h"
#include "http_server/router.h"
#include "main/app.h"
#include "main/observers.h"
#include "main/reload.h"
#include "models/corvane_error.h"
#include "models/seat_pool.h"
#include "platform/file_io.h"
#include "platform/platform.h"
#include "platform/private_files.h"
#include "routes/routes.h"
#include "services/config/config.h"
#include "services/config/configuration.h"
#include "services/config/token_secret.h"
#include "services/floating_license/floating_license.h"
#include "services/logger/logger.h"
#include "services/metrics/server_metrics.h"
#include "services/persistence/state_lock.h"
#include "services/validator/validator.h"

namespace corvane::app {
namespace {

http_server::Settings ServerSettings() {
  const config::Configuration& c = config::Config();
  http_server::Settings s;
  s.port = c.Server.Port;
  s.enable_ipv6 = c.Server.EnableIpv6;
  s.tls = c.Ssl.Enabled;
  if (s.tls) {
    s.cert_path = config::ResolveSslCertificatePath(c.Ssl.CertificateFilePath);
    s.key_path =
        config::ResolveSslCertificatePath(c.Ssl.CertificateKeyFilePath);
  }
  s.trusted_proxies = c.Proxy.TrustedProxies;
  s.error_handler = controllers::handleRequestError;
  s.max_connections_per_ip = static_cast<size_t>(c.Server.MaxConnectionsPerIp);
  s.warning_log = [](std::string_view line) { logger::LogWarning(line); };
  s.observer = &ServerMetricsObserver();
  return s;
}

// The default soft limit (often 1,024) would let a thousand stalled clients
// shut out the rest; the hard limit is what the system allows us.
void RaiseDescriptorLimit() {
  if (size_t limit = platform::RaiseDescriptorLimit(); limit != 0) {
    logger::LogDebug("Open file limit:", std::to_string(limit));
  }
}

// Logs the case's line; the answered error's code ends the process.
models::CorvaneError ListenFailed(const http_server::ListenError& e) {
  if (!config::Config().Ssl.Enabled) {
    logger::LogError("The http port is already in use!", e.text);
    return models::errors::ListenFailed();
  }
  if (e.kind == http_server::ListenError::kTls) {
    logger::LogError("SSL certificate error! Verify certificate and key paths.",
                     e.text);
    return models::errors::SslCertificateError();
  }
  logger::LogError("Failed to start the server! Check port availability.",
                   e.text);
  return models::errors::ListenFailed();
}

// The directory of the saved list and the journal: the configuration file's
// directory unless set; relative to it when relative. Created when missing,
// for the service account alone.
Result<std::filesystem::path> PersistenceDirectory() {
  const std::string& set = config::Config().Persistence.Directory;
  const std::filesystem::path base =
      path_text::Utf8ToPath(config::GetConfigFileDirectory());
  std::filesystem::path dir = base;
  if (!set.empty()) {
    const std::filesystem::path given = path_text::Utf8ToPath(set);
    dir = given.is_absolute() ? given : (base / given).lexically_normal();
  }
  auto made = platform::CreateDirectories(dir, platform::kPrivateDirectoryMode);
  std::error_code ec;
  if (!made || !std::filesystem::is_directory(dir, ec)) {
    const std::string why = !made ? made.error().message()
                            : ec  ? ec.message()
                                  : std::string("not a directory");
    logger::LogError("Failed to create the persistence directory!",
                     path_text::PathToUtf8(dir), why);
    return Error{why};
  }
  return dir;
}

// The answer of a server that waits for the state directory, to every
// request: the health probe of a cluster manager sees 503 "standby", and a
// client that reaches it early gets an answer it can retry on.
http_server::Router StandbyRouter() {
  http_server::Router router;
  router.Use(
      [](http_server::Context& c) -> http_server::HandlerResult {
        std::string body = "{\"status\":\"standby\",\"version\":";
        json_text::AppendString(body, constants::APP_VERSION);
        body.push_back('}');
        return c.SendJson(503, std::move(body));
      },
      "standby");
  return router;
}

// Takes the state directory for this process, which holds it until it ends.
// When another server holds it: ends with 214, or with persistence.standby
// answers 503 on the port and tries again every quarter second until the
// holder ends.
Status<models::CorvaneError> TakeStateDirectory(
    const std::filesystem::path& dir) {
  // Held until the process ends; kept in a static so that it stays
  // reachable (a leak checker at exit must not count it).
  static persistence::StateLock* lock = nullptr;
  lock = new persistence::StateLock(dir);
  const std::string where = path_text::PathToUtf8(dir);
  std::string detail;
  switch (lock->TryTake(detail)) {
    case persistence::StateLock::Attempt::kTaken:
      return {};
    case persistence::StateLock::Attempt::kFailed:
      logger::LogError("Failed to lock the state directory!", where, detail);
      return models::errors::InvalidConfigFile();
    case persistence::StateLock::Attempt::kBusy:
      break;
  }
  if (!config::Config().Persistence.Standby) {
    logger::LogError("The state directory is in use!",
                     where + " is held by " + detail);
    return models::errors::StateDirectoryInUse();
  }
  http_server::Settings settings = ServerSettings();
  settings.observer = nullptr;  // its one label is not the routes'
  http_server::Server standby(std::move(settings), StandbyRouter());
  Status<http_server::ListenError> listened;
  std::thread serving([&] { listened = standby.Listen(); });
  if (!standby.WaitUntilListening()) {
    serving.join();
    return ListenFailed(listened.error());
  }
  logger::LogInfo("Standing by: the state directory is in use, waiting for it:",
                  where + " is held by " + detail);
  std::string failure;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::string why;
    const auto attempt = lock->TryTake(why);
    if (attempt == persistence::StateLock::Attempt::kTaken) break;
    if (attempt == persistence::StateLock::Attempt::kFailed && why != failure) {
      logger::LogWarning("Failed to lock the state directory!", why);
    }
    failure = attempt == persistence::StateLock::Attempt::kFailed ? why : "";
  }
  standby.Stop();
  serving.join();
  logger::LogInfo("Took over the state directory:", where);
  return {};
}

// The configuration check has loaded the zone once already.
time_zone::Zone ReportZone(const std::string& name) {
  auto zone = time_zone::Zone::Named(name, time_zone::SystemZoneDirectory());
  return zone ? *zone : time_zone::Zone();
}

}  // namespace

void deleteZombieLicenses(std::chrono::milliseconds interval) {
  App& app = TheApp();
  auto* sweeper = new persistence::Sweeper;  // lives until the process ends
  sweeper->Start(interval,
                 [&app] { app.table.DeleteZombieLicenses(&SweepLapses()); });
  app.sweeper.store(sweeper);
}

Status<models::CorvaneError> startServer() {
  App& app = TheApp();
  // On standard error, like the configuration reader's warnings.
  for (const std::string& line :
       validator::BlockListWarnings(config::Config().Server.BlockedIps)) {
    logger::PlainLogLine(line);
  }
  for (const std::string& line :
       config::TrustedProxyWarnings(config::Config().Proxy.TrustedProxies)) {
    logger::PlainLogLine(line);
  }
  logger::LogInfo("Starting floating license server...");
  RaiseDescriptorLimit();
  auto directory = PersistenceDirectory();
  if (!directory) return models::errors::InvalidConfigFile();
  if (auto taken = TakeStateDirectory(*directory); !taken) return taken;
  const config::PersistenceConfig& files = config::Config().Persistence;
  auto* store =
      new persistence::LeaseStore(app.table, *directory, files.Journal,
                                  static_cast<uint64_t>(files.JournalMaxBytes));
  auto* leases = new controllers::LeaseController(app.table, *store);
  usage::UsageHistory* history = nullptr;
  if (const config::UsageConfig& u = config::Config().Usage; u.Enabled) {
    history = new usage::UsageHistory(
        app.table, *directory / "usage.db",
        usage::Retention{u.MinuteDays, u.HourDays, u.DayDays, u.EventDays},
        ReportZone(u.TimeZone));
  }
  metrics::ServerMetrics& metrics = metrics::Server();
  metrics.StartTime = clock::Now();
  // The lock's holdings are timed only where a scrape can read them.
  repository::TimeLockHolds(
      config::Config().Monitoring.Metrics ? &LockHoldMetrics() : nullptr);
  // Room for the pools that reloads add.
  metrics.SetPools(models::kMaxPoolIndexes);
  http_server::Router router;
  routes::SetupRoutes(router, http_server::EmbeddedPublicFiles(),
                      {*leases, app.table, config::AccessTokenSecret(), history,
                       store, RequestReload});
  metrics.SetRoutes(router.Labels());
  auto* server = new http_server::Server(ServerSettings(), std::move(router));
  app.server.store(server);
  app.store.store(store);
  store->RestoreFloatingLicenses();
  floating_license::CountRestoredInRules(app.table);
  if (history != nullptr) {
    history->Start();
    app.usage.store(history);
  }
  deleteZombieLicenses(std::chrono::seconds(60));
  StartReloads();
  logger::LogInfo("Listening on port:",
                  std::to_string(config::Config().Server.Port));
  auto listened = server->Listen();
  if (!listened) return ListenFailed(listened.error());
  return {};
}

}  // namespace corvane::app
