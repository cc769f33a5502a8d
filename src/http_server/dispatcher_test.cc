// Request handling over raw bytes: parser limits and faults, the method
// check, keep-alive and pipelining, the Date header, request accessors and
// the response head.
#include "http_server/dispatcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/clock.h"
#include "http_server/http_date.h"
#include "http_server/testing.h"

namespace corvane::http_server {
namespace {

// Answers every request with its path; records what the error handler saw.
struct Fixture {
  // Both lambdas capture this, so a Fixture must stay where it was built and not be copied or
  // moved.
  Fixture() {
    router.Use([this](Context& ctx) -> HandlerResult {
      ++chain_runs;
      return ctx.SendString(200, std::string(ctx.Path()));
    });
    settings.error_handler = [this](Context& ctx, const HandlerError& error) {
      const auto* library = std::get_if<LibraryError>(&error);
      // The handler above never fails, so only faults the framework finds itself can arrive here.
      // On another kind the assertion returns from the lambda before anything is recorded or sent.
      ASSERT_NE(library, nullptr);
      errors.push_back(library->status);
      ctx.SendJson(library->status,
                   "{\"message\":\"" + library->message + "\"}");
    };
  }
  // The raw bytes may hold several requests; the replies come back in the order they were written.
  std::vector<ParsedResponse> Serve(std::string_view raw) {
    return ParseResponsesForTesting(
        ServeBytesForTesting(router, settings, raw, "127.0.0.1"));
  }
  Router router;
  Settings settings;
  int chain_runs = 0;
  std::vector<int> errors;
};

// The total counts the request line and the closing blank line as well. With 23 bytes before the
// padding and 4 after it, a total of 100 leaves 73 letters. A total below 27 would wrap the
// unsigned subtraction.
std::string RequestWithHeaderBlock(size_t total) {
  std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
  std::string end = "\r\n\r\n";
  return start + std::string(total - start.size() - end.size(), 'a') + end;
}

// The caller supplies the chunk framing itself, so that size lines and trailers can be overlong or
// left unfinished.
std::string Chunked(std::string_view body) {
  return "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
         std::string(body);
}

std::string Post(std::string_view body) {
  return "POST /p HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

TEST(DispatcherTest, ParserLimitsAndFaults) {
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;  // empty: only the status is checked
  };
  // One byte past the limit. The case that sends it spells the chunk size as hex 400001, which is
  // 4194305, so a change of kBodyLimit has to be carried into that literal, and the declared
  // length 5242880 has to stay above the limit.
  const std::string over = std::string(kBodyLimit + 1, 'x');
  // Limits are probed from both sides: exactly at the limit passes, one byte more fails. The
  // declared-length case sends no body at all, so the refusal must come from the header alone. In
  // the accepted chunk-size case the chunked data adds 12 bytes to kReadBufferLimit - 16 letters
  // and ends 4 bytes under the read limit.
  const std::vector<Case> cases = {
      {"header block at the limit", RequestWithHeaderBlock(kHeaderLimit), 200,
       "/"},
      {"header block over the limit", RequestWithHeaderBlock(kHeaderLimit + 1),
       431, R"({"message":"Request Header Fields Too Large"})"},
      {"body at the limit", Post(std::string(kBodyLimit, 'x')), 200, "/p"},
      {"declared body over the limit",
       "POST /p HTTP/1.1\r\nContent-Length: 5242880\r\n\r\n", 413,
       R"({"message":"Request Entity Too Large"})"},
      {"chunked body over the limit",
       "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n400001\r\n" +
           over + "\r\n0\r\n\r\n",
       413, R"({"message":"Request Entity Too Large"})"},
      {"bad content length", "POST /p HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
       400, ""},
      // The parser holds a chunk-size line or the trailer until its end;
      // the read buffer's limit bounds them.
      {"chunk-size line within the read limit",
       Chunked("1;" + std::string(kReadBufferLimit - 16, 'e') +
               "\r\nx\r\n0\r\n\r\n"),
       200, "/p"},
      {"chunk-size line past the read limit",
       Chunked("1;" + std::string(kReadBufferLimit, 'e')), 400, ""},
      {"trailer within the read limit",
       Chunked("1\r\nx\r\n0\r\nX-T: " + std::string(kHeaderLimit, 't') +
               "\r\n\r\n"),
       200, "/p"},
      {"trailer past the read limit",
       Chunked("1\r\nx\r\n0\r\nX-T: " + std::string(kReadBufferLimit, 't')),
       400, ""},
      // A body whose length is unknown: what follows it would be read as
      // the next request.
      {"transfer coding chunked last",
       "POST /p HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n"
       "0\r\n\r\n",
       200, "/p"},
      {"transfer coding that only ends in chunked",
       "POST /p HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n", 400, ""},
      {"transfer coding after chunked",
       "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n", 400,
       ""},
      {"transfer coding with a content length",
       "POST /p HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 2"
       "\r\n\r\nab",
       400, ""},
      {"empty transfer coding",
       "GET /p HTTP/1.1\r\nTransfer-Encoding: \r\n\r\n", 400, ""},
      {"bad request line", "GET\r\n\r\n", 400, ""},
      {"bad version", "GET / HTTP/9\r\n\r\n", 400, ""},
  };
  for (const Case& c : cases) {
    // A new Fixture for each case keeps errors and chain_runs from adding up across cases.
    Fixture f;
    // A second request after a fault is never read: the stream is lost.
    auto responses = f.Serve(c.request + "GET /next HTTP/1.1\r\n\r\n");
    ASSERT_FALSE(responses.empty()) << c.name;
    EXPECT_EQ(responses[0].status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(responses[0].body, c.body) << c.name;
    }
    if (c.status == 200) {
      // An answer to the second request shows that the parser stopped exactly at the end of the
      // first.
      EXPECT_EQ(responses.size(), 2u) << c.name;
      EXPECT_TRUE(f.errors.empty()) << c.name;
    } else {
      EXPECT_EQ(responses.size(), 1u) << c.name;
      EXPECT_EQ(responses[0].Header("Connection"), "close") << c.name;
      EXPECT_EQ(f.errors, std::vector<int>{c.status}) << c.name;
      // A request the parser refused must reach the error handler, once, and never a handler of
      // the chain.
      EXPECT_EQ(f.chain_runs, 0) << c.name;
      if (c.status == 400) {
        // The JSON around an empty message takes 14 bytes, so more than 15 proves that the
        // parser's text is in it.
        EXPECT_GT(responses[0].body.size(), 15u) << c.name;
      }
    }
  }
}

TEST(DispatcherTest, UnknownMethodIsRefusedBeforeTheChain) {
  // FOO and the lower-case get are unknown to Beast, since method names are case-sensitive.
  // PROPFIND and MKCOL are verbs it knows, so they reach the default branch of ToVerb instead.
  for (const char* method : {"FOO", "get", "PROPFIND", "MKCOL"}) {
    Fixture f;
    auto responses = f.Serve(std::string(method) +
                             " / HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n");
    ASSERT_EQ(responses.size(), 2u) << method;
    EXPECT_EQ(responses[0].status, 400);
    EXPECT_EQ(responses[0].body, "Invalid http method");
    EXPECT_EQ(responses[0].Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(responses[1].body, "/next");  // the connection goes on
    // The one run belongs to /next; the refused request added none.
    EXPECT_EQ(f.chain_runs, 1);
    // A refused method is answered directly in Serve, not through the error handler.
    EXPECT_TRUE(f.errors.empty());
  }
  // One entry for each method that ToVerb maps; a method added there belongs here too.
  for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT",
                             "OPTIONS", "TRACE", "PATCH"}) {
    Fixture f;
    // Only the start of the raw bytes is compared, since a reply to HEAD announces a
    // Content-Length, here 2 for "/m", with no body after it.
    std::string bytes = ServeBytesForTesting(
        f.router, f.settings,
        std::string(method) + " /m HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
        "127.0.0.1");
    EXPECT_TRUE(bytes.starts_with("HTTP/1.1 200 OK\r\n")) << method;
  }
}

TEST(DispatcherTest, PipelinedRequestsAreAnsweredInOrder) {
  Fixture f;
  // The POST body runs straight into the next request line. Taking any number of bytes other than
  // 3 would spoil the third request, for example by reading its method as "cGET".
  auto responses = f.Serve(
      "GET /1 HTTP/1.1\r\n\r\nPOST /2 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
      "GET /3 HTTP/1.1\r\n\r\n");
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(responses[0].body, "/1");
  EXPECT_EQ(responses[1].body, "/2");
  EXPECT_EQ(responses[2].body, "/3");
}

TEST(DispatcherTest, KeepAliveFollowsTheRequest) {
  struct Case {
    const char* request;
    // An empty optional means that the header must be absent, not merely blank.
    std::optional<std::string> connection;  // expected Connection header
    size_t answered;                        // of the request and a follower
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", std::nullopt, 2},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "close", 1},
      {"GET / HTTP/1.0\r\n\r\n", "close", 1},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", 2},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto responses =
        f.Serve(std::string(c.request) + "GET /next HTTP/1.1\r\n\r\n");
    // A count of 1 shows that the follower is left unanswered once the reply has said close.
    ASSERT_EQ(responses.size(), c.answered) << c.request;
    EXPECT_EQ(responses[0].Header("Connection"), c.connection) << c.request;
  }
}

TEST(DispatcherTest, DateOnEveryResponseAndNoServerHeader) {
  // A fixed clock makes the Date header predictable.
  clock::SetForTesting(784111777);
  Fixture f;
  // The three requests take the three ways to a reply: a handler's answer, a refused method and a
  // parser fault. The fault comes last because it closes the connection.
  auto responses = f.Serve(
      "GET / HTTP/1.1\r\n\r\nFOO / HTTP/1.1\r\n\r\nGET / "
      "HTTP/1.1\r\nContent-Length: x\r\n\r\n");
  // Reset before the assertions: a failing ASSERT leaves the test at once and would keep the clock
  // fixed for later tests.
  clock::ResetForTesting();
  ASSERT_EQ(responses.size(), 3u);
  for (const ParsedResponse& r : responses) {
    EXPECT_EQ(r.Header("Date"), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(r.HeaderCount("Date"), 1u);
    EXPECT_EQ(r.HeaderCount("Server"), 0u);
  }
}

TEST(HttpDateTest, FormatsImfFixdate) {
  struct Case {
    int64_t unix_seconds;
    const char* text;
  };
  // The picked dates are the epoch, a leap day in a century year divisible by 400, the last second
  // of 2100, which is no leap year, and a second before the epoch, where plain division would
  // round the wrong way.
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {4133980799, "Fri, 31 Dec 2100 23:59:59 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatHttpDate(c.unix_seconds), c.text);
}

TEST(DispatcherTest, RequestAccessors) {
  Router router;
  router.Use([](Context& ctx) -> HandlerResult {
    auto q = [&](std::string_view key) {
      return ctx.Query(key).value_or("<none>");
    };
    return ctx.SendString(
        200, std::string(ctx.Method()) + "|" + std::string(ctx.Path()) + "|" +
                 q("apiKey") + "|" + q("flag") + "|" + q("missing") + "|" +
                 q("a b") + "|" + std::string(ctx.Header("x-thing")) + "|" +
                 std::string(ctx.Header("absent")) + "|" +
                 std::string(ctx.Body()) + "|" + std::string(ctx.RemoteIp()) +
                 "|" + std::string(ctx.ClientIp()) + "|" +
                 (ctx.FromTrustedProxy() ? "T" : "F"));
  });
  Settings settings;
  // The peer address used below is in this list, so the forwarded header is taken into account.
  settings.trusted_proxies = {"10.0.0.1"};
  std::string bytes = ServeBytesForTesting(
      router, settings,
      "POST /Some%20Path/?apiKey=a%20b+c%2&flag&a+b=%41 HTTP/1.1\r\nX-Thing: "
      "v\r\n"
      "X-Forwarded-For: garbage, 172.16.0.9\r\nX-Forwarded-For: 10.0.0.1\r\n"
      "Content-Length: 4\r\n\r\nbody",
      "10.0.0.1");
  auto responses = ParseResponsesForTesting(bytes);
  ASSERT_EQ(responses.size(), 1u);
  // The path keeps its %20 and its trailing slash: only query values and keys are decoded.
  EXPECT_EQ(
      responses[0].body,
      "POST|/Some%20Path/|a b c%2||<none>|A|v||body|10.0.0.1|172.16.0.9|T");
}

TEST(DispatcherTest, ForwardedHeaderLinesAreReadFromTheLast) {
  struct Case {
    std::vector<std::string> lines;
    std::string header_name;  // the forwarded header of the settings
    std::string client;
  };
  const std::string xff = "X-Forwarded-For";
  const std::vector<Case> cases = {
      {{"1.1.1.1", "x", "x", "x", "x", "6.6.6.6"}, xff, "6.6.6.6"},
      {{"1.1.1.1", "10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.1",
        "::ffff:10.0.0.1"},
       xff,
       "1.1.1.1"},
      // An entry that is no address stops the walk: the remote address.
      {{"1.1.1.1", "10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.1", "x"},
       xff,
       "10.0.0.1"},
      {{"2.2.2.2"}, "X-Client", "2.2.2.2"},
      {{"2.2.2.2"}, "X-Other", "10.0.0.1"},
  };
  Router router;
  router.Use([](Context& ctx) -> HandlerResult {
    return ctx.SendString(200, std::string(ctx.ClientIp()));
  });
  for (const Case& c : cases) {
    Settings settings;
    settings.trusted_proxies = {"10.0.0.1"};
    settings.forwarded_header = c.header_name;
    std::string request = "GET / HTTP/1.1\r\n";
    for (const std::string& line : c.lines) {
      // Sent in lower case while the settings use mixed case, so the lookup must ignore case.
      request +=
          (c.header_name == "X-Client" ? "x-client: " : "x-forwarded-for: ") +
          line + "\r\n";
      // Keeps the forwarded lines apart, so they must be found even when they are not adjacent.
      request += "X-Between: y\r\n";
    }
    auto responses = ParseResponsesForTesting(
        ServeBytesForTesting(router, settings, request + "\r\n", "10.0.0.1"));
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].body, c.client) << c.lines.back();
  }
}

TEST(DispatcherTest, ResponseHead) {
  struct Case {
    std::string name;
    Handler handler;
    std::string head;  // after the status line, without Date
  };
  // The expected text also fixes the order that Finish writes: Content-Type, the handler's
  // headers, then Content-Length. Status 0 becomes 500 but keeps its body "x", and 204 carries no
  // Content-Length.
  const std::vector<Case> cases = {
      {"redirect",
       [](Context& ctx) -> HandlerResult { return ctx.Redirect("/"); },
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /\r\nContent-Length: "
       "0\r\n\r\n"},
      {"no content",
       [](Context& ctx) -> HandlerResult { return ctx.SendEmpty(204); },
       "HTTP/1.1 204 No Content\r\n\r\n"},
      {"status out of range",
       [](Context& ctx) -> HandlerResult { return ctx.SendString(0, "x"); },
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; "
       "charset=utf-8\r\n"
       "Content-Length: 1\r\n\r\nx"},
      {"vary appends, header replaced, framing headers ignored",
       [](Context& ctx) -> HandlerResult {
         ctx.AddHeader("Vary", "Access-Control-Request-Method");
         // Joined to the first value although the case differs; the name keeps its first spelling.
         ctx.AddHeader("vary", "Origin");
         ctx.SetHeader("X-A", "1");
         ctx.SetHeader("x-a", "2");
         // Finish works out the framing itself, so neither this 99 nor the Connection value below
         // shows up: the length is 3, for "PNG".
         ctx.SetHeader("Content-Length", "99");
         ctx.SetHeader("Connection", "close");
         // CR and LF each turn into a space, so the value stays on one header line.
         ctx.SetHeader("X-Split", "a\r\nSet-Cookie: b");
         return ctx.SendStaticBytes(200, "image/png", "PNG");
       },
       "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n"
       "Vary: Access-Control-Request-Method, Origin\r\nX-A: 2\r\n"
       "X-Split: a  Set-Cookie: b\r\nContent-Length: 3\r\n\r\nPNG"},
  };
  for (const Case& c : cases) {
    Router router;
    router.Use(c.handler);
    std::string bytes =
        ServeBytesForTesting(router, {}, "GET / HTTP/1.1\r\n\r\n", "::1");
    size_t date = bytes.find("Date: ");
    ASSERT_NE(date, std::string::npos) << c.name;
    // Cuts the whole line; the 2 takes its CR LF along.
    bytes.erase(date, bytes.find("\r\n", date) + 2 - date);
    EXPECT_EQ(bytes, c.head) << c.name;
  }
}

}  // namespace
}  // namespace corvane::http_server
