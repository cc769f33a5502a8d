// Validate: the authorisation filter placed ahead of every admin route.
#ifndef CORVANE_MIDDLEWARES_AUTHORIZATION_VALIDATOR_VALIDATE_H_
#define CORVANE_MIDDLEWARES_AUTHORIZATION_VALIDATOR_VALIDATE_H_

#include <string>
#include <string_view>

#include "http_server/context.h"
#include "http_server/handler.h"

namespace corvane::authorization_validator {

// True when the request carries the configured API key in "apiKey" or a
// valid bearer token signed with `secret`.
bool IsAuthorized(std::string_view secret, std::string_view api_key,
                  const http_server::Context& ctx);

// Passes a request that carries the configured API key (auth.apiKey of the
// request's configuration record, so that a reload changes it) in "apiKey"
// or a valid bearer token signed with `secret`; refuses any other with 401.
http_server::Handler ValidateConfiguredKey(std::string secret);

}  // namespace corvane::authorization_validator

#endif  // CORVANE_MIDDLEWARES_AUTHORIZATION_VALIDATOR_VALIDATE_H_
