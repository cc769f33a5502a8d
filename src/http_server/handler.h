// The handler contract of the HTTP framework: a filter or handler answers the
// request (kDone), passes it on to the next matching entry (kNext), or returns
// an error that the server's one error handler turns into the response.
#ifndef CORVANE_HTTP_SERVER_HANDLER_H_
#define CORVANE_HTTP_SERVER_HANDLER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>

#include "common/result.h"
#include "results/error_result.h"

namespace corvane::http_server {

class Context;

// A failure that the framework detects itself (parse faults, limits): the
// status and its reason phrase or the parser's text.
struct LibraryError {
  int status = 0;
  std::string message;
};

using HandlerError = std::variant<results::ErrorResult, LibraryError, Error>;

enum class Flow { kDone, kNext };

// Result<Flow, HandlerError> that also converts from each error kind, so a
// handler can write `return results::ForbiddenResult(...)` or
// `return Error{"..."}` as well as `return Flow::kNext`.
class [[nodiscard]] HandlerResult : public Result<Flow, HandlerError> {
 public:
  using Result<Flow, HandlerError>::Result;
  HandlerResult(results::ErrorResult e)
      : Result(HandlerError(std::in_place_index<0>, std::move(e))) {}
  HandlerResult(LibraryError e)
      : Result(HandlerError(std::in_place_index<1>, std::move(e))) {}
  HandlerResult(Error e)
      : Result(HandlerError(std::in_place_index<2>, std::move(e))) {}
};

using Handler = std::function<HandlerResult(Context&)>;

// The request methods the server accepts; any other method is refused with
// 400 before the chain runs.
enum class Verb : uint16_t {
  kGet = 1 << 0,
  kHead = 1 << 1,
  kPost = 1 << 2,
  kPut = 1 << 3,
  kDelete = 1 << 4,
  kConnect = 1 << 5,
  kOptions = 1 << 6,
  kTrace = 1 << 7,
  kPatch = 1 << 8,
};

inline constexpr uint16_t kAllVerbs = (1 << 9) - 1;

}  // namespace corvane::http_server

#endif  // CORVANE_HTTP_SERVER_HANDLER_H_
