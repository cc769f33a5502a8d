// The sign-in handler of POST /api/login.
#ifndef CORVANE_CONTROLLERS_LOGIN_CONTROLLER_H_
#define CORVANE_CONTROLLERS_LOGIN_CONTROLLER_H_

#include <string_view>

#include "controllers/sign_in_throttle.h"
#include "http_server/context.h"
#include "http_server/handler.h"

namespace corvane::controllers {

// Checks the user name and password against the configured admins and
// answers an access token signed with `secret`, valid for one hour. A
// sign-in that `throttle` does not admit for the client address is refused
// with 429 before its body is read; the outcome of the others is counted
// there.
http_server::HandlerResult Login(std::string_view secret,
                                 SignInThrottle& throttle,
                                 http_server::Context& ctx);

}  // namespace corvane::controllers

#endif  // CORVANE_CONTROLLERS_LOGIN_CONTROLLER_H_
