// Error results, library errors and any other error to the JSON error body.
#include "controllers/error_handler.h"

#include <string>

#include "dtos/error_response.h"
#include "services/logger/logger.h"

namespace corvane::controllers {
namespace {

// The common shape of the three error kinds; an empty code means the error carries none.
struct Answer {
  int status;
  std::string code;
  std::string message;
};

// Tries the alternatives in turn; get_if gives null when the variant holds another one.
Answer Classify(const http_server::HandlerError& error) {
  if (auto* r = std::get_if<results::ErrorResult>(&error)) {
    return {r->StatusCode, r->ErrorCode, r->ErrorMessage};
  }
  if (auto* l = std::get_if<http_server::LibraryError>(&error)) {
    return {l->status, "", l->message};
  }
  // The last case assumes an Error is left. A further alternative in HandlerError would make
  // std::get throw here, so it needs its own branch above.
  return {500, "SERVER_ERROR", std::get<Error>(error).message};
}

}  // namespace

void handleRequestError(http_server::Context& ctx,
                        const http_server::HandlerError& error) {
  Answer a = Classify(error);
  logger::LogInfo("Request failed! HTTP status code:",
                  std::to_string(a.status));
  logger::LogError(a.code, a.message);
  ctx.SendJson(a.status, dtos::ErrorResponse{a.code, a.message}.ToJson());
}

}  // namespace corvane::controllers
