// Validate: the authorisation filter placed ahead of every admin route.
#ifndef CORVANE_MIDDLEWARES_AUTHORIZATION_VALIDATOR_VALIDATE_H_
#define CORVANE_MIDDLEWARES_AUTHORIZATION_VALIDATOR_VALIDATE_H_

#include <string>

#include "http_server/handler.h"

namespace corvane::authorization_validator {

// Passes a request that carries the configured API key in "apiKey" or a
// valid bearer token signed with `secret`; refuses any other with 401.
http_server::Handler Validate(std::string secret, std::string api_key);

}  // namespace corvane::authorization_validator

#endif  // CORVANE_MIDDLEWARES_AUTHORIZATION_VALIDATOR_VALIDATE_H_
