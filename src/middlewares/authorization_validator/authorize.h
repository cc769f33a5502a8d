// The admin authorisation decision, free of any HTTP type: a request passes
// on the configured API key or on a valid bearer access token.
#ifndef CORVANE_MIDDLEWARES_AUTHORIZATION_VALIDATOR_AUTHORIZE_H_
#define CORVANE_MIDDLEWARES_AUTHORIZATION_VALIDATOR_AUTHORIZE_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::authorization_validator {

// The token of an "Authorization" value: the value must be longer than 7
// characters and start with "Bearer" in any letter case; the token is
// everything after the 7th character (which is not examined).
std::optional<std::string_view> BearerToken(std::string_view header);

// True when the request may reach an admin route: first, a non-empty
// `configured_api_key` equal (byte for byte, constant time) to the "apiKey"
// query value; else a bearer token in `authorization_header` that
// VerifyToken accepts under `secret` at Unix second `now`.
bool Authorize(std::string_view secret, std::string_view configured_api_key,
               std::optional<std::string_view> api_key_query,
               std::optional<std::string_view> authorization_header,
               int64_t now);

}  // namespace corvane::authorization_validator

#endif  // CORVANE_MIDDLEWARES_AUTHORIZATION_VALIDATOR_AUTHORIZE_H_
