// The admin sign-in request body and its decoding.
#ifndef CORVANE_REQUEST_MODELS_LOGIN_H_
#define CORVANE_REQUEST_MODELS_LOGIN_H_

#include <string>
#include <string_view>

#include "common/result.h"

namespace corvane::request_models {

struct Login {
  std::string Username;
  std::string Password;
};

// Reads a sign-in body. Only JSON is accepted: the media type (the content
// type up to any ";", blanks trimmed, letter case ignored as for every media
// type) must end in "json". The body must be one JSON object; its keys match
// "username" and "password" in any ASCII letter case ("userName"), a later
// matching key overriding an earlier one. Missing keys leave a field empty,
// unknown keys are ignored. Fails on any other content type (forms
// included), an empty or malformed body, a non-object, or a username or
// password that is not a JSON string (null included).
Result<Login> DecodeLoginBody(std::string_view content_type,
                              std::string_view body);

}  // namespace corvane::request_models

#endif  // CORVANE_REQUEST_MODELS_LOGIN_H_
