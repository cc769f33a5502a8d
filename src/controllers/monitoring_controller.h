// The monitoring answers: the health answer for load balancers and cluster
// managers, and the metrics in the Prometheus text format. Neither writes a
// log line, so that a probe every second does not fill the log.
#ifndef CORVANE_CONTROLLERS_MONITORING_CONTROLLER_H_
#define CORVANE_CONTROLLERS_MONITORING_CONTROLLER_H_

#include <string>

#include "http_server/context.h"
#include "http_server/handler.h"
#include "repository/lease_table.h"
#include "services/persistence/lease_store.h"

namespace corvane::controllers {

http_server::HandlerResult GetHealth(repository::LeaseTable& table,
                                     const persistence::LeaseStore& store,
                                     http_server::Context& ctx);

// The whole scrape, for the route and for tests.
std::string MetricsText(repository::LeaseTable& table);
http_server::HandlerResult GetMetrics(repository::LeaseTable& table,
                                      http_server::Context& ctx);

}  // namespace corvane::controllers

#endif  // CORVANE_CONTROLLERS_MONITORING_CONTROLLER_H_
