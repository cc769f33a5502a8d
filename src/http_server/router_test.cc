// Routing: pattern matching, the ordered chain with pass-on, method
// filtering, HEAD on GET routes, and errors reaching the error handler.
#include "http_server/router.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "http_server/testing.h"

namespace corvane::http_server {
namespace {

// The pattern test calls Match directly; the router tests build a small chain, push raw request
// bytes through the serving code and check the parsed or raw answer. Tracing handlers record which
// entries ran and in what order, which the answer alone would not show. Each router test builds
// its own router, so registrations do not carry over.
TEST(RoutePatternTest, MatchesCaseInsensitivelyIgnoringTrailingSlashes) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
    const char* id;  // expected ":id", when the pattern has one
  };
  // The rows without an id fail in two ways. "/api/floating-licenses/" is trimmed and then falls
  // one slash short of the literal piece, while "/a//b" gets past "/a/" and fails on the empty
  // segment.
  const Case cases[] = {
      {"/api/server/stats", "/api/server/stats", true, nullptr},
      {"/api/server/stats", "/API/Server/Stats/", true, nullptr},
      {"/api/server/stats", "/api/server/stats//", true, nullptr},
      {"/api/server/stats/", "/api/server/stats", true, nullptr},
      {"/api/server/stats", "/api/server/stat", false, nullptr},
      {"/api/server/stats", "/api/server/statsx", false, nullptr},
      {"/api/server/stats", "/api/server/stats/x", false, nullptr},
      {"/api/server/stats", "/api/server%2Fstats", false,
       nullptr},  // not decoded
      {"/", "/", true, nullptr},
      {"/", "", true, nullptr},
      {"/", "/x", false, nullptr},
      {"/api/floating-licenses/:id", "/api/floating-licenses/AbC-1", true,
       "AbC-1"},
      {"/api/floating-licenses/:id", "/API/FLOATING-LICENSES/x/", true, "x"},
      {"/api/floating-licenses/:id", "/api/floating-licenses/a%20b", true,
       "a%20b"},
      {"/api/floating-licenses/:id", "/api/floating-licenses/", false, nullptr},
      {"/api/floating-licenses/:id", "/api/floating-licenses", false, nullptr},
      {"/api/floating-licenses/:id", "/api/floating-licenses//", false,
       nullptr},
      {"/api/floating-licenses/:id", "/api/floating-licenses/a/b", false,
       nullptr},
      {"/a/:id/b", "/a/7/B", true, "7"},
      {"/a/:id/b", "/a//b", false, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string_view, std::string_view>> params;
    // The parameter names view the pattern, which must outlive them.
    const RoutePattern pattern(c.pattern);
    bool matched = pattern.Match(c.path, params);
    EXPECT_EQ(matched, c.match) << c.pattern << " " << c.path;
    // A failed match may still have filled params: "/api/floating-licenses/a/b" stores "a" as the
    // id before the leftover "/b" rejects it. So params are checked only after a match.
    if (matched && c.id != nullptr) {
      ASSERT_EQ(params.size(), 1u);
      EXPECT_EQ(params[0].first, "id");
      EXPECT_EQ(params[0].second, c.id);
    }
  }
}

// A handler that records its name and then answers or passes on.
Handler Step(std::vector<std::string>* trace, std::string name, Flow flow) {
  // The lambda copies the name but only the pointer to the trace, so the vector must outlive the
  // router's use of the handler.
  return [=](Context& ctx) -> HandlerResult {
    trace->push_back(name);
    if (flow == Flow::kDone) ctx.SendString(200, name);
    return flow;
  };
}

// A HEAD answer can state a Content-Length yet has no body, so the parser is told when to expect
// that. The test looks at the first four bytes, so raw must begin with the method.
ParsedResponse ServeOne(const Router& router, std::string_view raw,
                        const Settings& settings = {}) {
  std::string bytes = ServeBytesForTesting(router, settings, raw, "127.0.0.1");
  auto responses =
      ParseResponsesForTesting(bytes, {raw.substr(0, 4) == "HEAD"});
  // gtest's ASSERT macros return without a value, which this function cannot do; with no answer,
  // the caller gets a default response instead.
  EXPECT_EQ(responses.size(), 1u) << bytes;
  return responses.empty() ? ParsedResponse{} : responses[0];
}

TEST(RouterTest, RunsMatchingEntriesInRegistrationOrder) {
  std::vector<std::string> trace;
  Router router;
  router.Use(Step(&trace, "filter1", Flow::kNext));
  router.Post("/login", {Step(&trace, "login", Flow::kDone)});
  router.Use(Step(&trace, "filter2", Flow::kNext));
  router.Get("/items/:id", {Step(&trace, "auth", Flow::kNext),
                            Step(&trace, "item", Flow::kDone)});
  router.Delete("/items/:id", {Step(&trace, "delete", Flow::kDone)});
  router.Use(Step(&trace, "fallback", Flow::kDone));

  struct Case {
    const char* request;
    std::vector<std::string> trace;
  };
  // The POST stops at login, so filter2, registered later, does not see it. GET /login skips that
  // entry by method, and DELETE /items fails the pattern for want of an id, so both reach the
  // fallback.
  const Case cases[] = {
      {"POST /login HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       {"filter1", "login"}},
      {"GET /login HTTP/1.1\r\n\r\n", {"filter1", "filter2", "fallback"}},
      {"GET /items/7 HTTP/1.1\r\n\r\n", {"filter1", "filter2", "auth", "item"}},
      {"HEAD /Items/7/ HTTP/1.1\r\n\r\n",
       {"filter1", "filter2", "auth", "item"}},
      {"DELETE /items/7 HTTP/1.1\r\n\r\n", {"filter1", "filter2", "delete"}},
      {"PUT /items/7 HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       {"filter1", "filter2", "fallback"}},
      {"DELETE /items HTTP/1.1\r\n\r\n", {"filter1", "filter2", "fallback"}},
  };
  for (const Case& c : cases) {
    trace.clear();
    ParsedResponse response = ServeOne(router, c.request);
    EXPECT_EQ(trace, c.trace) << c.request;
    EXPECT_EQ(response.status, 200);
  }
}

TEST(RouterTest, HeadOnGetRouteSendsHeadersWithoutBody) {
  Router router;
  router.Get("/x", {[](Context& ctx) -> HandlerResult {
               return ctx.SendJson(200, "{\"a\":1}");
             }});
  std::string bytes =
      ServeBytesForTesting(router, {}, "HEAD /x HTTP/1.1\r\n\r\n", "1.2.3.4");
  // The seven bytes are those of {"a":1}: HEAD announces the length of the body it leaves out, and
  // output ending in the blank line shows that none followed.
  EXPECT_NE(bytes.find("Content-Length: 7\r\n"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("Content-Type: application/json\r\n"),
            std::string::npos);
  EXPECT_TRUE(bytes.ends_with("\r\n\r\n")) << bytes;
}

TEST(RouterTest, ParamIsReadByName) {
  Router router;
  router.Put("/a/:first/b/:id", {[](Context& ctx) -> HandlerResult {
               return ctx.SendString(200,
                                     std::string(ctx.Param("first")) + "|" +
                                         std::string(ctx.Param("id")) + "|" +
                                         std::string(ctx.Param("other")));
             }});
  // The literals "/a/" and "/b/" match "/A/" and "/B/", while the values keep the case that was
  // sent. The unknown name "other" reads as empty text, hence the trailing bar.
  EXPECT_EQ(
      ServeOne(router, "PUT /A/One/B/Two HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
          .body,
      "One|Two|");
}

TEST(RouterTest, ErrorsGoToTheErrorHandler) {
  struct Case {
    Handler handler;
    int status;
    std::string seen;  // kind and message as the error handler saw them
  };
  // The rows cover three kinds of returned error and a thrown exception, which reaches the error
  // handler as an Error carrying the exception's text.
  const std::vector<Case> cases = {
      {[](Context&) -> HandlerResult {
         return results::ForbiddenResult("IP_ADDRESS_NOT_ALLOWED");
       },
       403, "result:IP_ADDRESS_NOT_ALLOWED:The request is forbidden!"},
      {[](Context&) -> HandlerResult {
         return LibraryError{418, "teapot"};
       },
       418, "library:teapot"},
      {[](Context&) -> HandlerResult { return Error{"disk on fire"}; }, 500,
       "error:disk on fire"},
      {[](Context&) -> HandlerResult { throw std::runtime_error("thrown"); },
       500, "error:thrown"},
  };
  for (const Case& c : cases) {
    Router router;
    router.Use([](Context& ctx) -> HandlerResult {
      ctx.SetHeader("Access-Control-Allow-Origin", "*");
      return Flow::kNext;
    });
    router.Use(c.handler);
    Settings settings;
    settings.error_handler = [](Context& ctx, const HandlerError& error) {
      // The kinds are told apart by type; the last branch takes whatever is left as an Error, and
      // std::get would throw if it held another kind.
      if (auto* r = std::get_if<results::ErrorResult>(&error)) {
        ctx.SendJson(r->StatusCode,
                     "result:" + r->ErrorCode + ":" + r->ErrorMessage);
      } else if (auto* l = std::get_if<LibraryError>(&error)) {
        ctx.SendJson(l->status, "library:" + l->message);
      } else {
        ctx.SendJson(500, "error:" + std::get<Error>(error).message);
      }
    };
    ParsedResponse response =
        ServeOne(router, "GET / HTTP/1.1\r\n\r\n", settings);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.seen);
    // Headers set before the failure stay on the answer.
    EXPECT_EQ(response.Header("Access-Control-Allow-Origin"), "*");
  }
}

TEST(RouterTest, UnansweredChainIsNotFound) {
  Router router;
  // The one filter passes on, so Run returns kNext with no handler having written an answer, and
  // serving turns that into 404.
  router.Use([](Context&) -> HandlerResult { return Flow::kNext; });
  ParsedResponse response = ServeOne(router, "GET /nothing HTTP/1.1\r\n\r\n");
  EXPECT_EQ(response.status, 404);
}

}  // namespace
}  // namespace corvane::http_server
