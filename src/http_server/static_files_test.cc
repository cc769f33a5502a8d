// Embedded static files: index and directory answers, trailing slashes,
// 404 with pass-on, content types and HEAD.
#include "http_server/static_files.h"

#include <gtest/gtest.h>

#include <string>

#include "http_server/router.h"
#include "http_server/testing.h"

namespace corvane::http_server {
namespace {

// "docs" holds an index.html and "assets" does not, so one directory answers with a file and the
// other with a listing. Each size counts the literal's bytes without its terminator, 13 for the
// home page, and the row with a null path ends the scan in BuildIndex.
const EmbeddedFile kFiles[] = {
    {"index.html", "<h1>home</h1>", 13},
    {"login.html", "<form>", 6},
    {"app.js", "let a;", 6},
    {"docs/index.html", "docs", 4},
    {"assets/logo.png", "PNG", 3},
    {"assets/fonts/a.woff2", "W2", 2},
    {nullptr, nullptr, 0},
};

// The static handler, then a fallback that reports the status it found.
Router MakeRouter() {
  Router router;
  // The static handler must come first, because the fallback answers everything that reaches it.
  // The handler itself never sends 299, so that status proves the request was passed on.
  router.Use(StaticFiles(kFiles));
  router.Use([](Context& ctx) -> HandlerResult {
    return ctx.SendString(299,
                          "fallback after " + std::to_string(ctx.Status()));
  });
  return router;
}

TEST(StaticFilesTest, ServesFilesIndexesAndPassesOnWhenMissing) {
  struct Case {
    std::string request;
    int status;
    std::string body;
    std::string content_type;
  };
  // "/login.html/" loses its trailing slash before the look-up, while "/LOGIN.html" and
  // "/docs/../index.html" are looked up as written and match no key. The POST is passed on before
  // the handler sets a status, so the fallback still sees 200, not 404.
  const Case cases[] = {
      {"GET / HTTP/1.1", 200, "<h1>home</h1>", "text/html; charset=utf-8"},
      {"GET /index.html HTTP/1.1", 200, "<h1>home</h1>",
       "text/html; charset=utf-8"},
      {"GET /login.html/ HTTP/1.1", 200, "<form>", "text/html; charset=utf-8"},
      {"GET /login.html?x=1 HTTP/1.1", 200, "<form>",
       "text/html; charset=utf-8"},
      {"GET /app.js HTTP/1.1", 200, "let a;", "text/javascript; charset=utf-8"},
      {"GET /docs HTTP/1.1", 200, "docs", "text/html; charset=utf-8"},
      {"GET /docs/ HTTP/1.1", 200, "docs", "text/html; charset=utf-8"},
      {"GET /assets/logo.png HTTP/1.1", 200, "PNG", "image/png"},
      {"GET /nothing HTTP/1.1", 299, "fallback after 404", ""},
      {"GET /LOGIN.html HTTP/1.1", 299, "fallback after 404", ""},
      {"GET /docs/../index.html HTTP/1.1", 299, "fallback after 404", ""},
      {"POST /index.html HTTP/1.1\r\nContent-Length: 0", 299,
       "fallback after 200", ""},
  };
  Router router = MakeRouter();
  for (const Case& c : cases) {
    // The added blank line ends the request head, which is why the POST row can carry a header of
    // its own without a final line break.
    std::string bytes =
        ServeBytesForTesting(router, {}, c.request + "\r\n\r\n", "127.0.0.1");
    auto responses = ParseResponsesForTesting(bytes);
    ASSERT_EQ(responses.size(), 1u) << c.request;
    EXPECT_EQ(responses[0].status, c.status) << c.request;
    EXPECT_EQ(responses[0].body, c.body) << c.request;
    // An empty content type marks a row answered by the fallback, whose type is not checked.
    if (!c.content_type.empty()) {
      EXPECT_EQ(responses[0].Header("Content-Type"), c.content_type)
          << c.request;
    }
    EXPECT_EQ(responses[0].HeaderCount("Cache-Control"), 0u);
    EXPECT_EQ(responses[0].HeaderCount("Last-Modified"), 0u);
  }
}

TEST(StaticFilesTest, DirectoryWithoutIndexIsListed) {
  Router router = MakeRouter();
  auto responses = ParseResponsesForTesting(ServeBytesForTesting(
      router, {}, "GET /assets HTTP/1.1\r\n\r\n", "127.0.0.1"));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].status, 200);
  // Entry names are joined to the directory path, so "/assets" plus "fonts/" gives
  // "/assets/fonts/"; the final slash marks a directory.
  EXPECT_NE(responses[0].body.find("href=\"/assets/fonts/\""),
            std::string::npos);
  EXPECT_NE(responses[0].body.find("href=\"/assets/logo.png\""),
            std::string::npos);
}

TEST(StaticFilesTest, HeadSendsLengthWithoutBody) {
  Router router = MakeRouter();
  std::string bytes = ServeBytesForTesting(
      router, {}, "HEAD / HTTP/1.1\r\n\r\nGET /app.js HTTP/1.1\r\n\r\n",
      "127.0.0.1");
  // The flag tells the parser that the first response has no body. Without it, the 13 bytes
  // promised by Content-Length would be taken from the second response.
  auto responses = ParseResponsesForTesting(bytes, {true});
  ASSERT_EQ(responses.size(), 2u) << bytes;
  EXPECT_EQ(responses[0].status, 200);
  EXPECT_EQ(responses[0].Header("Content-Length"), "13");
  EXPECT_EQ(responses[0].Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(responses[0].body, "");
  EXPECT_EQ(responses[1].body, "let a;");
}

TEST(StaticFilesTest, ContentTypeByExtension) {
  struct Case {
    const char* name;
    const char* type;
  };
  // Only the part after the last dot of the last path segment counts: "a.js.map" is looked up as
  // "map", and the dot in "dir.html/file" is ignored.
  const Case cases[] = {
      {"a.html", "text/html; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.js", "text/javascript; charset=utf-8"},
      {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.json", "application/json"},
      {"a.js.map", "application/json"},
      {"site.webmanifest", "application/manifest+json"},
      {"favicon.ico", "image/x-icon"},
      {"A.PNG", "image/png"},
      {"a.svg", "image/svg+xml"},
      {"a.woff", "font/woff"},
      {"a.woff2", "font/woff2"},
      {"a.ttf", "font/ttf"},
      {"a.txt", "text/plain; charset=utf-8"},
      {"a.bin", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"dir.html/file", "application/octet-stream"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ContentTypeFor(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace corvane::http_server
