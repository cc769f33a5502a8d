// Sign-in: decode, walk the admins, sign the token.
#include "controllers/login_controller.h"

#include <optional>

#include "common/clock.h"
#include "controllers/admin_accounts.h"
#include "dtos/server_stats.h"
#include "request_models/login.h"
#include "results/error_result.h"
#include "services/config/configuration.h"
#include "services/encryption/jwt.h"
#include "services/logger/logger.h"

namespace corvane::controllers {

// The order of the steps matters: the throttle decides first, then body and password are checked,
// and the attempt's outcome is reported back through `check`.
http_server::HandlerResult Login(std::string_view secret,
                                 SignInThrottle& throttle,
                                 http_server::Context& ctx) {
  logger::LogInfo("Login request from IP address:", ctx.ClientIp());
  const SignInThrottle::Clock::time_point now = SignInThrottle::Clock::now();
  // Empty means refused. An admitted attempt must be settled by Failed or Succeeded on each path
  // below.
  std::optional<SignInThrottle::Check> check =
      throttle.Admit(ctx.ClientIp(), now);
  if (!check) {
    return results::ErrorResult{
        429, "TOO_MANY_SIGN_IN_ATTEMPTS",
        "Too many sign-in attempts. Please try again later!"};
  }
  // One answer serves an unreadable body, an unknown user and a wrong password, so the client
  // can't tell which it was.
  const results::ErrorResult failed{400, "",
                                    "Authentication Failed. Please try again!"};
  auto login =
      request_models::DecodeLoginBody(ctx.Header("Content-Type"), ctx.Body());
  if (!login || !AdminMatches(config::Config().Auth.Admins, login->Username,
                              login->Password)) {
    check->Failed(now);
    return failed;
  }
  // Settled before the token is signed: a signing error answers 500 but does not count as a failed
  // sign-in.
  check->Succeeded();
  constexpr int64_t kTokenLifetime = 3600;
  auto token =
      encryption::SignToken(secret, login->Username,
                            clock::SaturatingAdd(clock::Now(), kTokenLifetime));
  if (!token) return results::ErrorResult{500, "", "Server error!"};
  return ctx.SendJson(200, dtos::AccessTokenResponse{*token}.ToJson());
}

}  // namespace corvane::controllers
