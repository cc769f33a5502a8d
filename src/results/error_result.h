// ErrorResult: what a filter or handler returns to fail a request.
#ifndef CORVANE_RESULTS_ERROR_RESULT_H_
#define CORVANE_RESULTS_ERROR_RESULT_H_

#include <string>

namespace corvane::results {

struct ErrorResult {
  int StatusCode = 0;
  std::string ErrorCode;
  std::string ErrorMessage;

  // "%s - %s": code, " - ", message.
  std::string Error() const { return ErrorCode + " - " + ErrorMessage; }
};

inline constexpr char kForbiddenMessage[] = "The request is forbidden!";

// The refusal of the request filters: 403 with the given code.
inline ErrorResult ForbiddenResult(std::string code) {
  return {403, std::move(code), kForbiddenMessage};
}

}  // namespace corvane::results

#endif  // CORVANE_RESULTS_ERROR_RESULT_H_
