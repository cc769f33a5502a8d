// ErrorResponse: the JSON body written for every failed request.
#ifndef CORVANE_DTOS_ERROR_RESPONSE_H_
#define CORVANE_DTOS_ERROR_RESPONSE_H_

#include <string>

namespace corvane::dtos {

struct ErrorResponse {
  std::string Code;
  std::string Message;

  std::string Error() const { return Code + " - " + Message; }
  // {"code":...,"message":...}; "code" is left out when empty.
  std::string ToJson() const;
};

}  // namespace corvane::dtos

#endif  // CORVANE_DTOS_ERROR_RESPONSE_H_
