// The request path shared by every transport: method check, handler chain,
// error handler, and the response head written by hand into a reused buffer.
#include "http_server/dispatcher.h"

#include <array>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <charconv>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "http_server/http_date.h"

namespace corvane::http_server {
namespace http = boost::beast::http;
namespace {

// Maps Beast's verb to the server's own set. Beast knows more methods than these (the WebDAV ones,
// for instance) and reports a name it does not know as unknown; both end in nullopt, which Serve
// answers with 400.
std::optional<Verb> ToVerb(http::verb v) {
  switch (v) {
    case http::verb::get:
      return Verb::kGet;
    case http::verb::head:
      return Verb::kHead;
    case http::verb::post:
      return Verb::kPost;
    case http::verb::put:
      return Verb::kPut;
    case http::verb::delete_:
      return Verb::kDelete;
    case http::verb::connect:
      return Verb::kConnect;
    case http::verb::options:
      return Verb::kOptions;
    case http::verb::trace:
      return Verb::kTrace;
    case http::verb::patch:
      return Verb::kPatch;
    default:
      return std::nullopt;
  }
}

// 413 is named here so that the status line agrees with the text ServeRequestFault gives for it. A
// code Beast has no phrase for yields an empty one, so 599 becomes "HTTP/1.1 599 \r\n", with the
// space before the phrase kept.
std::string_view ReasonPhrase(int status) {
  if (status == 413) return "Request Entity Too Large";
  std::string_view reason =
      http::obsolete_reason(static_cast<http::status>(status));
  return reason == "<unknown-status>" ? std::string_view() : reason;
}

// "HTTP/1.1 200 OK\r\n" for every code from 100 to 999, made once.
const std::string& StatusLine(int status) {
  // A function-local static is initialized once even when several threads arrive together;
  // afterwards it is only read.
  static const std::array<std::string, 900> lines = [] {
    std::array<std::string, 900> table;
    for (int code = 100; code < 1000; ++code) {
      table[code - 100] = "HTTP/1.1 " + std::to_string(code) + " " +
                          std::string(ReasonPhrase(code)) + "\r\n";
    }
    return table;
  }();
  // Unchecked index: `status` must lie in 100..999, which Finish ensures first. 404 reads entry
  // 304.
  return lines[status - 100];
}

// For these codes Finish drops both the body and the Content-Length header, whatever the handler
// set.
bool HasNoBody(int status) {
  return status < 200 || status == 204 || status == 304;
}

void AppendHeader(std::string& head, std::string_view name,
                  std::string_view value) {
  head += name;
  head += ": ";
  head += value;
  head += "\r\n";
}

void DefaultErrorHandler(Context& ctx, const HandlerError& error) {
  if (const auto* result = std::get_if<results::ErrorResult>(&error)) {
    ctx.SendString(result->StatusCode, result->ErrorMessage);
  } else if (const auto* library = std::get_if<LibraryError>(&error)) {
    ctx.SendString(library->status, library->message);
  } else {
    ctx.SendString(500, std::get<Error>(error).message);
  }
}

// Beast's category object is reached through an error code made for the purpose, as any of its
// codes carries it.
const boost::system::error_category& HttpCategory() {
  return http::make_error_code(http::error::end_of_stream).category();
}

// The server's own refusals of a request, beside the parser's.
class RefusalCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "corvane.refusal"; }
  std::string message(int) const override { return "Service Unavailable"; }
};

}  // namespace

void ConfigureParser(RequestParser& parser) {
  parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
  parser.body_limit(kBodyLimit);
}

void CheckHeader(const RequestParser& parser, size_t header_bytes,
                 boost::system::error_code& ec) {
  if (ec) return;
  if (header_bytes > kHeaderLimit) {
    ec = http::error::header_limit;
  } else if (!parser.chunked() &&
             parser.get().count(http::field::transfer_encoding) != 0) {
    ec = http::error::bad_transfer_encoding;
  }
}

// The category is built before the code that points to it, and both are static, so copies of the
// code stay valid. The value 1 is nonzero, so the code tests true as an error.
const boost::system::error_code& BodiesInFlightError() {
  static const RefusalCategory category;
  static const boost::system::error_code ec(1, category);
  return ec;
}

// False means nobody is left to answer: the session then ends without a reply. End of stream and a
// partial message are Beast errors too, so the category test alone would not exclude them; socket
// errors belong to other categories.
bool IsRequestFault(const boost::system::error_code& ec) {
  if (ec == BodiesInFlightError()) return true;
  return ec.category() == HttpCategory() && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

Reply Dispatcher::Serve(const Request& request, Context& ctx,
                        std::string& head) const {
  std::optional<Verb> verb = ToVerb(request.method());
  // The Context takes views of the request, so the request must stay alive until the answer is
  // sent. For an unsupported method kGet stands in, which keeps IsHead false and lets the 400 go
  // out with its body.
  ctx.Reset(request.method_string(), verb.value_or(Verb::kGet),
            request.target(), &request.base(), request.body());
  if (!verb) {
    ctx.SendString(400, "Invalid http method");
  } else {
    RunChain(ctx);
  }
  if (ctx.AnswersAside()) {
    // Keep-alive and version travel in the pending Reply because ServeAside is not given the
    // request.
    return {{}, request.keep_alive(), true, request.version()};
  }
  return Finish(ctx, request.keep_alive(), request.version(), head);
}

Reply Dispatcher::ServeAside(Context& ctx, const Reply& pending,
                             std::string& head) const {
  // Taking the work out makes AnswersAside false again; the session tests it once more after the
  // answer gate and would otherwise build the answer twice.
  Context::AsideWork work = std::exchange(ctx.aside_, nullptr);
  Guarded(ctx, [&] { return work(ctx); });
  return Finish(ctx, pending.keep_alive, pending.version, head);
}

Reply Dispatcher::ServeRequestFault(const boost::system::error_code& ec,
                                    Context& ctx, std::string& head) const {
  // Clears what the previous request left in the reused Context. An error handler sees an empty
  // GET here, with no header fields.
  ctx.Reset({}, Verb::kGet, {}, nullptr, {});
  LibraryError error{400, ec.message()};
  if (ec == http::error::header_limit) {
    error = {431, "Request Header Fields Too Large"};
  } else if (ec == http::error::body_limit) {
    error = {413, "Request Entity Too Large"};
  } else if (ec == BodiesInFlightError()) {
    error = {503, "Service Unavailable"};
  }
  HandleError(ctx, error);
  // The version matters only when the connection is kept, so 11 has no effect beside `false`.
  return Finish(ctx, false, 11, head);
}

void Dispatcher::RunChain(Context& ctx) const {
  Guarded(ctx, [&] { return router_.Run(ctx); });
}

template <class Run>
void Dispatcher::Guarded(Context& ctx, Run&& run) const {
  // The one last-resort catch of a request: a throwing handler becomes a
  // server error instead of taking the connection down.
  try {
    HandlerResult result = run();
    if (!result.ok()) {
      HandleError(ctx, result.error());
    } else if (result.value() == Flow::kNext) {
      // kNext from the whole chain, or from aside work, means that nobody answered.
      ctx.SendString(404, "Not Found");
    }
  } catch (const std::exception& e) {
    HandleError(ctx, Error{e.what()});
  } catch (...) {
    HandleError(ctx, Error{"unknown exception"});
  }
}

void Dispatcher::HandleError(Context& ctx, const HandlerError& error) const {
  try {
    if (settings_.error_handler) {
      settings_.error_handler(ctx, error);
    } else {
      DefaultErrorHandler(ctx, error);
    }
  } catch (...) {
    // The configured handler may throw as well; this fixed answer does not go through it again.
    ctx.SendString(500, "Internal Server Error");
  }
}

Reply Dispatcher::Finish(Context& ctx, bool keep_alive, unsigned version,
                         std::string& head) const {
  // A status outside the three-digit range cannot be sent; it is a fault.
  if (ctx.status_ < 100 || ctx.status_ > 999) ctx.status_ = 500;
  const int status = ctx.status_;
  head.clear();
  head += StatusLine(status);
  AppendHeader(head, "Date", CurrentHttpDate());
  if (!ctx.content_type_.empty()) {
    AppendHeader(head, "Content-Type", ctx.content_type_);
  }
  // Stops at header_count_, not headers_.size(): later entries may still hold headers of an
  // earlier answer.
  for (size_t i = 0; i < ctx.header_count_; ++i) {
    AppendHeader(head, ctx.headers_[i].name, ctx.headers_[i].value);
  }
  std::string_view body = ctx.body_out_;
  if (HasNoBody(status)) {
    body = {};
  } else {
    // 24 characters hold any 64-bit size (at most 20 digits), so to_chars cannot run out of room.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, body.size()).ptr;
    AppendHeader(head, "Content-Length",
                 std::string_view(digits, end - digits));
  }
  // HTTP/1.1 connections persist unless told otherwise, so only closing is announced; HTTP/1.0
  // (version 10) closes by default and has to be told that the connection stays.
  if (!keep_alive) {
    AppendHeader(head, "Connection", "close");
  } else if (version < 11) {
    AppendHeader(head, "Connection", "keep-alive");
  }
  head += "\r\n";
  // Emptied only after Content-Length is written: a HEAD for a 1234-byte answer reports 1234 and
  // sends no body.
  if (ctx.IsHead()) body = {};
  // The body is a view into the Context's answer, so it must be written out before AnswerSent or
  // the next Reset.
  return {body, keep_alive};
}

}  // namespace corvane::http_server
