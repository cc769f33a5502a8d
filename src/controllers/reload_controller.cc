// The reload route's answers.
#include "controllers/reload_controller.h"

#include <string>

#include "common/json_text.h"
#include "services/logger/logger.h"

namespace corvane::controllers {

// Runs the reload within the request, so the answer reports its finished outcome.
http_server::HandlerResult PostReload(
    const std::function<config::ReloadOutcome()>& reload,
    http_server::Context& ctx) {
  logger::LogInfo("Configuration reload request from IP address:",
                  ctx.ClientIp());
  const config::ReloadOutcome outcome = reload();
  std::string body;
  if (!outcome.reloaded) {
    body =
        "{\"code\":\"INVALID_CONFIG\",\"message\":\"Invalid config file!\","
        "\"detail\":";
    // The refusal is free text, so it is escaped as a JSON string; appended raw, a quote in it
    // would break the body.
    json_text::AppendString(body, outcome.refusal);
    body.push_back('}');
    return ctx.SendJson(400, std::move(body));
  }
  // The list is present on each success, and is empty when no changed key needs a restart.
  body = "{\"reloaded\":true,\"restartNeeded\":[";
  for (size_t i = 0; i < outcome.restart_needed.size(); ++i) {
    if (i > 0) body.push_back(',');
    json_text::AppendString(body, outcome.restart_needed[i]);
  }
  body.append("]}");
  return ctx.SendJson(200, std::move(body));
}

}  // namespace corvane::controllers
