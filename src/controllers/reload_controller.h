// POST /api/server/reload: reloads the configuration file and answers how
// it went.
#ifndef CORVANE_CONTROLLERS_RELOAD_CONTROLLER_H_
#define CORVANE_CONTROLLERS_RELOAD_CONTROLLER_H_

#include <functional>

#include "http_server/context.h"
#include "http_server/handler.h"
#include "services/config/reload.h"

namespace corvane::controllers {

// 200 {"reloaded": true, "restartNeeded": [keys]} or 400 INVALID_CONFIG
// with the line a start would print as "detail".
http_server::HandlerResult PostReload(
    const std::function<config::ReloadOutcome()>& reload,
    http_server::Context& ctx);

}  // namespace corvane::controllers

#endif  // CORVANE_CONTROLLERS_RELOAD_CONTROLLER_H_
