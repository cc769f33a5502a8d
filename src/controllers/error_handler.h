// The one error handler of the server: every error a filter or handler
// returns, and every request fault the server detects, becomes a status, a
// JSON error body and two log lines here.
#ifndef CORVANE_CONTROLLERS_ERROR_HANDLER_H_
#define CORVANE_CONTROLLERS_ERROR_HANDLER_H_

#include "http_server/context.h"
#include "http_server/handler.h"

namespace corvane::controllers {

void handleRequestError(http_server::Context& ctx,
                        const http_server::HandlerError& error);

}  // namespace corvane::controllers

#endif  // CORVANE_CONTROLLERS_ERROR_HANDLER_H_
