// Sign-in: decode, walk the admins, sign the token.
#include "controllers/login_controller.h"

#include "common/clock.h"
#include "controllers/admin_accounts.h"
#include "dtos/server_stats.h"
#include "request_models/login.h"
#include "results/error_result.h"
#include "services/config/configuration.h"
#include "services/encryption/jwt.h"
#include "services/logger/logger.h"

namespace corvane::controllers {

http_server::HandlerResult Login(std::string_view secret,
                                 SignInThrottle& throttle,
                                 http_server::Context& ctx) {
  logger::LogInfo("Login request from IP address:", ctx.ClientIp());
  const std::string client(ctx.ClientIp());
  const int64_t now = clock::Now();
  // Set before the credentials are checked, so it counts earlier failures only and holds back a
  // success too. The tenth failure is still answered at once; the eleventh attempt waits 1 s, even
  // with the right password.
  ctx.DelayAnswer(throttle.DelayFor(client, now));
  // One answer for an unreadable body, an unknown user and a wrong password, so a client cannot
  // tell which it was.
  const results::ErrorResult failed{400, "",
                                    "Authentication Failed. Please try again!"};
  auto login =
      request_models::DecodeLoginBody(ctx.Header("Content-Type"), ctx.Body());
  if (!login || !AdminMatches(config::Config().Auth.Admins, login->Username,
                              login->Password)) {
    throttle.Failed(client, now);
    return failed;
  }
  throttle.Succeeded(client);
  constexpr int64_t kTokenLifetime = 3600;
  // The clock is read again so that the hour runs from signing; the saturating sum cannot
  // overflow.
  auto token =
      encryption::SignToken(secret, login->Username,
                            clock::SaturatingAdd(clock::Now(), kTokenLifetime));
  // The throttle has already forgiven the address here: the credentials were right, and only the
  // signing failed.
  if (!token) return results::ErrorResult{500, "", "Server error!"};
  return ctx.SendJson(200, dtos::AccessTokenResponse{*token}.ToJson());
}

}  // namespace corvane::controllers
