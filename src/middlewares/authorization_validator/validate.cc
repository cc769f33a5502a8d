// The authorisation filter over the request context.
#include "middlewares/authorization_validator/validate.h"

#include <optional>

#include "common/clock.h"
#include "http_server/context.h"
#include "middlewares/authorization_validator/authorize.h"
#include "results/error_result.h"
#include "services/config/configuration.h"

namespace corvane::authorization_validator {

bool IsAuthorized(std::string_view secret, std::string_view api_key,
                  const http_server::Context& ctx) {
  // Owns the text that `key` views, so it has to stay in scope until Authorize returns.
  std::optional<std::string> query = ctx.Query("apiKey");
  std::optional<std::string_view> key;
  if (query) key = *query;
  std::optional<std::string_view> header;
  // An empty header value counts as absent, so Authorize answers false without trying to parse it.
  if (std::string_view h = ctx.Header("Authorization"); !h.empty()) header = h;
  return Authorize(secret, api_key, key, header, clock::Now());
}

http_server::Handler ValidateConfiguredKey(std::string secret) {
  return [secret = std::move(secret)](
             http_server::Context& ctx) -> http_server::HandlerResult {
    if (IsAuthorized(secret, config::Config().Auth.ApiKey, ctx)) {
      return http_server::Flow::kNext;
    }
    return results::ErrorResult{401, "", "Invalid access token or API key!"};
  };
}

}  // namespace corvane::authorization_validator
