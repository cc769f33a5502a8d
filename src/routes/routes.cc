// The route table. Registration order is processing order: the sign-in route
// sits between the trusted-proxy filter and the block-list filter, so the
// first applies to it and the second does not.
#include "routes/routes.h"

#include <memory>

#include "controllers/login_controller.h"
#include "controllers/monitoring_controller.h"
#include "controllers/reload_controller.h"
#include "controllers/report_controller.h"
#include "controllers/status_controller.h"
#include "controllers/usage_controller.h"
#include "http_server/static_files.h"
#include "middlewares/authorization_validator/validate.h"
#include "results/error_result.h"
#include "services/config/configuration.h"
#include "services/logger/logger.h"
#include "services/validator/validator.h"

namespace corvane::routes {

using http_server::Context;
using http_server::Flow;
using http_server::HandlerResult;

// A request reads one configuration record from start to end: the one in
// force when it arrived.
HandlerResult configSnapshotFilter(Context&) {
  config::RefreshThreadConfig();
  return Flow::kNext;
}

// Adds the cross-origin headers. A request without Origin passes untouched, a plain one gets its
// headers and goes on to the next filter, and a preflight (OPTIONS with
// Access-Control-Request-Method) is answered with 204.
HandlerResult corsFilter(Context& ctx) {
  std::string_view origin = ctx.Header("Origin");
  if (origin.empty()) return Flow::kNext;
  std::string_view request_headers =
      ctx.Header("Access-Control-Request-Headers");
  bool options = ctx.Method() == "OPTIONS";
  // OPTIONS without the requested method is no preflight, so it continues down the table with just
  // Vary added.
  if (options && ctx.Header("Access-Control-Request-Method").empty()) {
    ctx.AddHeader("Vary", "Origin");
    return Flow::kNext;
  }
  ctx.SetHeader("Access-Control-Allow-Origin", "*");
  if (!options) {
    // The wildcard origin is joined by an echo of the header names the client asked for, not by a
    // fixed list.
    if (!request_headers.empty()) {
      ctx.SetHeader("Access-Control-Allow-Headers", request_headers);
    }
    return Flow::kNext;
  }
  // Preflight: answered here, before any other filter.
  ctx.AddHeader("Vary", "Access-Control-Request-Method");
  ctx.AddHeader("Vary", "Access-Control-Request-Headers");
  ctx.AddHeader("Vary", "Origin");
  ctx.SetHeader("Access-Control-Allow-Methods",
                "GET,POST,HEAD,PUT,DELETE,PATCH");
  if (!request_headers.empty()) {
    ctx.SetHeader("Access-Control-Allow-Headers", request_headers);
  }
  return ctx.SendEmpty(204);
}

HandlerResult trustedProxyFilter(Context& ctx) {
  // An empty list turns the filter off: the test short-circuits and the proxy is not looked at.
  if (config::Config().Proxy.TrustedProxies.empty() || ctx.FromTrustedProxy()) {
    return Flow::kNext;
  }
  logger::LogInfo("Request blocked from untrusted proxy server:",
                  ctx.ClientIp());
  return results::ForbiddenResult("PROXY_SERVER_NOT_TRUSTED");
}

HandlerResult blockedIpFilter(Context& ctx) {
  if (validator::ValidateIpAddress(ctx.ClientIp())) return Flow::kNext;
  logger::LogInfo("Blocked request from IP address:", ctx.ClientIp());
  return results::ForbiddenResult("IP_ADDRESS_NOT_ALLOWED");
}

void SetupRoutes(http_server::Router& app,
                 const http_server::EmbeddedFile* files,
                 const RouteDeps& deps) {
  using authorization_validator::ValidateConfiguredKey;
  controllers::LeaseController& leases = deps.leases;
  repository::LeaseTable& table = deps.table;
  const std::string secret = deps.token_secret;
  // auth.apiKey as each request finds it, so that a reload applies.
  const http_server::Handler admin = ValidateConfiguredKey(secret);
  // Lives as long as the route table.
  auto throttle = std::make_shared<controllers::SignInThrottle>();

  app.Use(configSnapshotFilter);
  app.Use(corsFilter);
  app.Use(trustedProxyFilter);
  app.Post("/api/login", {[secret, throttle](Context& c) {
             return controllers::Login(secret, *throttle, c);
           }});
  app.Use(blockedIpFilter);
  app.Get("/api/server/stats", {admin, [&table](Context& c) {
                                  return controllers::GetStats(table, c);
                                }});
  app.Get("/api/server/pools", {admin, [&table](Context& c) {
                                  return controllers::GetPools(table, c);
                                }});
  if (usage::UsageHistory* history = deps.usage) {
    app.Get("/api/usage", {admin, [history](Context& c) {
                             return controllers::GetUsage(*history, c);
                           }});
    app.Get("/api/events", {admin, [history](Context& c) {
                              return controllers::GetEvents(*history, c);
                            }});
    using controllers::ReportKind;
    for (const auto& route :
         {std::pair{"/api/reports/top", ReportKind::kTop},
          {"/api/reports/denials", ReportKind::kDenials},
          {"/api/reports/utilisation", ReportKind::kUtilisation}}) {
      const ReportKind kind = route.second;
      app.Get(route.first, {admin, [history, kind](Context& c) {
                              return controllers::GetReport(kind, *history, c);
                            }});
    }
  }
  app.Get("/api/server/config", {controllers::GetServerConfig});
  app.Get("/api/openapi.json",
          {http_server::StaticFile(deps.api_files, "openapi.json")});
  app.Get("/api-docs.html",
          {http_server::StaticFile(deps.api_files, "api-docs.html")});
  if (const persistence::LeaseStore* store = deps.store) {
    app.Get("/api/server/health", {[&table, store](Context& c) {
              return controllers::GetHealth(table, *store, c);
            }});
  }
  // Registered always, served only while monitoring.metrics is on (a
  // reload may turn it on or off); off, the path is an unknown one.
  app.Get("/metrics", {[admin, &table](Context& c) -> HandlerResult {
            const config::MonitoringConfig& m = config::Config().Monitoring;
            if (!m.Metrics) return Flow::kNext;
            if (!m.MetricsOpen) {
              HandlerResult allowed = admin(c);
              if (!allowed || *allowed != Flow::kNext) return allowed;
            }
            return controllers::GetMetrics(table, c);
          }});
  if (deps.reload) {
    app.Post("/api/server/reload", {admin, [reload = deps.reload](Context& c) {
                                      return controllers::PostReload(reload, c);
                                    }});
  }
  app.Get("/api/floating-licenses", {admin, [&leases](Context& c) {
                                       return leases.GetFloatingLicenses(c);
                                     }});
  app.Get("/api/floating-licenses/:id", {admin, [&leases](Context& c) {
                                           return leases.GetFloatingLicense(c);
                                         }});
  app.Post("/api/floating-licenses",
           {[&leases](Context& c) { return leases.CreateFloatingLicense(c); }});
  auto renew = [&leases](Context& c) {
    return leases.UpdateFloatingLicense(c);
  };
  app.Put("/api/floating-licenses/:id", {renew});
  app.Patch("/api/floating-licenses/:id", {renew});
  // Anyone may drop a lease by its id; one sent with admin credentials is
  // recorded as a revoke.
  app.Delete("/api/floating-licenses/:id", {[&leases, secret](Context& c) {
               return leases.DeleteFloatingLicense(
                   c, authorization_validator::IsAuthorized(
                          secret, config::Config().Auth.ApiKey, c));
             }});
  app.Use(http_server::StaticFiles(files), "static");
  app.Use([](Context& c) -> HandlerResult { return c.Redirect("/", 301); },
          "fallback");
}

}  // namespace corvane::routes
