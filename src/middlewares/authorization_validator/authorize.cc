// Admin authorisation: API-key pass, then the bearer token check.
#include "middlewares/authorization_validator/authorize.h"

#include "common/ascii.h"
#include "services/encryption/hmac.h"
#include "services/encryption/jwt.h"

namespace corvane::authorization_validator {
namespace {

constexpr std::string_view kScheme = "Bearer";

}  // namespace

std::optional<std::string_view> BearerToken(std::string_view header) {
  // A value of exactly seven characters, such as "Bearer ", is refused too, so a returned token
  // has at least one character: "Bearer a" is eight long and gives "a". The check also keeps both
  // substr calls in range.
  if (header.size() <= kScheme.size() + 1) return std::nullopt;
  if (!ascii::EqualsIgnoreCase(header.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  return header.substr(kScheme.size() + 1);
}

bool Authorize(std::string_view secret, std::string_view configured_api_key,
               std::optional<std::string_view> api_key_query,
               std::optional<std::string_view> authorization_header,
               int64_t now) {
  // The empty test matters because an empty "apiKey" query would otherwise equal an unset key. A
  // mismatch does not refuse the request; it falls through to the token.
  if (!configured_api_key.empty() && api_key_query &&
      encryption::ConstantTimeEquals(*api_key_query, configured_api_key)) {
    return true;
  }
  if (!authorization_header) return false;
  const std::optional<std::string_view> token =
      BearerToken(*authorization_header);
  return token && encryption::VerifyToken(secret, *token, now);
}

}  // namespace corvane::authorization_validator
