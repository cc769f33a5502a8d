// SetupRoutes: the request filters, the API routes, the dashboard files and
// the fallback redirect, in the order in which a request meets them.
#ifndef CORVANE_ROUTES_ROUTES_H_
#define CORVANE_ROUTES_ROUTES_H_

#include <functional>
#include <string>

#include "controllers/lease_controller.h"
#include "http_server/context.h"
#include "http_server/embedded_files.h"
#include "http_server/handler.h"
#include "http_server/router.h"
#include "repository/lease_table.h"
#include "services/config/reload.h"
#include "services/persistence/lease_store.h"
#include "services/usage/usage_history.h"

namespace corvane::routes {

struct RouteDeps {
  controllers::LeaseController& leases;
  repository::LeaseTable& table;
  std::string token_secret;  // signs and checks the admin access tokens
  // Null with usage.enabled false: the usage routes are then unknown paths.
  usage::UsageHistory* usage = nullptr;
  // Whose last save and journal commit the health answer reports; null:
  // no health route.
  const persistence::LeaseStore* store = nullptr;
  // Reloads the configuration and answers how it went; null: no reload
  // route.
  std::function<config::ReloadOutcome()> reload = nullptr;
  // The API description's files (openapi.json, api-docs.html).
  const http_server::EmbeddedFile* api_files = http_server::EmbeddedApiFiles();
};

void SetupRoutes(http_server::Router& app,
                 const http_server::EmbeddedFile* files, const RouteDeps& deps);

// The filters, exposed for tests.
http_server::HandlerResult configSnapshotFilter(http_server::Context& ctx);
http_server::HandlerResult corsFilter(http_server::Context& ctx);
http_server::HandlerResult trustedProxyFilter(http_server::Context& ctx);
http_server::HandlerResult blockedIpFilter(http_server::Context& ctx);

}  // namespace corvane::routes

#endif  // CORVANE_ROUTES_ROUTES_H_
