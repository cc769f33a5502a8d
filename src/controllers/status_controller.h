// The status endpoints: stats for administrators, settings for anyone.
#ifndef CORVANE_CONTROLLERS_STATUS_CONTROLLER_H_
#define CORVANE_CONTROLLERS_STATUS_CONTROLLER_H_

#include "http_server/context.h"
#include "http_server/handler.h"
#include "repository/lease_table.h"

namespace corvane::controllers {

http_server::HandlerResult GetStats(repository::LeaseTable& table,
                                    http_server::Context& ctx);
// Each seat pool's seats, live leases and refused takes.
http_server::HandlerResult GetPools(repository::LeaseTable& table,
                                    http_server::Context& ctx);
http_server::HandlerResult GetServerConfig(http_server::Context& ctx);

}  // namespace corvane::controllers

#endif  // CORVANE_CONTROLLERS_STATUS_CONTROLLER_H_
