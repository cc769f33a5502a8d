// Embedded static files: index and directory answers, trailing slashes,
// 404 with pass-on, content types, HEAD, and the compressed forms picked
// by Accept-Encoding.
#include "http_server/static_files.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http_server/router.h"
#include "http_server/testing.h"

namespace corvane::http_server {
namespace {

// Runs raw request bytes through a router that holds the static handler over a small table, and
// checks PickCoding and ContentTypeFor directly. ServeBytesForTesting gives the answer bytes and
// ParseResponsesForTesting splits them, so these tests open no socket. A fallback behind the
// static handler shows when a request was passed on and with which status. The sizes in the table
// are written by hand and must match their texts, since bodies and Content-Length are compared;
// the null row ends the table.
const EmbeddedFile kFiles[] = {
    {"index.html", "<h1>home</h1>", 13},
    {"login.html", "<form>", 6},
    {"app.js", "let a;", 6},
    {"docs/index.html", "docs", 4},
    {"assets/logo.png", "PNG", 3},
    {"assets/fonts/a.woff2", "W2", 2},
    {"both.css", "plain css", 9, "GZ", 2, "BR", 2},
    {"gzip-only.js", "plain js", 8, "GZ", 2},
    {nullptr, nullptr, 0},
};

// The static handler, then a fallback that reports the status it found.
Router MakeRouter() {
  Router router;
  // Must come before the fallback, which answers every request that reaches it.
  router.Use(StaticFiles(kFiles));
  router.Use([](Context& ctx) -> HandlerResult {
    // 299 is a status the static handler does not use, so it marks a request that was passed on.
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
    // Empty means the type is not checked, as for the fallback's answers.
    std::string content_type;
  };
  // A trailing slash is dropped even after a file name, and the query takes no part in the
  // look-up. "/LOGIN.html" and "/docs/../index.html" miss because keys must match exactly. The
  // POST reaches the fallback with 200, not 404, because the handler returns on the method before
  // it looks at the path.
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
    // The added blank line ends the header, so the cases leave it out.
    std::string bytes =
        ServeBytesForTesting(router, {}, c.request + "\r\n\r\n", "127.0.0.1");
    auto responses = ParseResponsesForTesting(bytes);
    // ASSERT rather than EXPECT, here and below: with no response, responses[0] would read past
    // the end of the vector.
    ASSERT_EQ(responses.size(), 1u) << c.request;
    EXPECT_EQ(responses[0].status, c.status) << c.request;
    EXPECT_EQ(responses[0].body, c.body) << c.request;
    if (!c.content_type.empty()) {
      EXPECT_EQ(responses[0].Header("Content-Type"), c.content_type)
          << c.request;
    }
    // The handler adds no caching headers of its own.
    EXPECT_EQ(responses[0].HeaderCount("Cache-Control"), 0u);
    EXPECT_EQ(responses[0].HeaderCount("Last-Modified"), 0u);
  }
}

// The table has no "assets/index.html", so the request falls through to the generated listing.
TEST(StaticFilesTest, DirectoryWithoutIndexIsListed) {
  Router router = MakeRouter();
  auto responses = ParseResponsesForTesting(ServeBytesForTesting(
      router, {}, "GET /assets HTTP/1.1\r\n\r\n", "127.0.0.1"));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].status, 200);
  // The directory's link ends in "/", the file's does not, and both start at the root because the
  // request had no trailing slash.
  EXPECT_NE(responses[0].body.find("href=\"/assets/fonts/\""),
            std::string::npos);
  EXPECT_NE(responses[0].body.find("href=\"/assets/logo.png\""),
            std::string::npos);
}

// Sends a HEAD and a GET on one connection. Body bytes wrongly sent after the HEAD answer would be
// read as the start of the second response and spoil it.
TEST(StaticFilesTest, HeadSendsLengthWithoutBody) {
  Router router = MakeRouter();
  std::string bytes = ServeBytesForTesting(
      router, {}, "HEAD / HTTP/1.1\r\n\r\nGET /app.js HTTP/1.1\r\n\r\n",
      "127.0.0.1");
  // The flag marks the first response as a HEAD answer; without it the parser would wait for 13
  // body bytes and take them from the next response. The second has no flag and counts as a GET.
  auto responses = ParseResponsesForTesting(bytes, {true});
  ASSERT_EQ(responses.size(), 2u) << bytes;
  EXPECT_EQ(responses[0].status, 200);
  // The length of "<h1>home</h1>", the body a GET would carry.
  EXPECT_EQ(responses[0].Header("Content-Length"), "13");
  EXPECT_EQ(responses[0].Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(responses[0].body, "");
  EXPECT_EQ(responses[1].body, "let a;");
}

TEST(StaticFilesTest, PickCodingByWeight) {
  struct Case {
    const char* accept;
    // Which compressed forms the file has.
    bool gzip, brotli;
    ContentCoding want;
  };
  using enum ContentCoding;
  // Equal weights go to brotli, whatever the order in the header. "br ; q=0.001" has weight 1,
  // which is enough if the file has brotli. "gzip;q=nonsense" counts as full weight, empty items
  // are skipped, and "gzipx" shows that names must match whole.
  const Case cases[] = {
      {"gzip, deflate, br", true, true, kBrotli},
      {"gzip, deflate, br", true, false, kGzip},
      {"gzip, deflate, br", false, false, kIdentity},
      {"GZIP", true, true, kGzip},
      {"x-gzip", true, true, kGzip},
      {"deflate", true, true, kIdentity},
      {"identity", true, true, kIdentity},
      {"br;q=0, gzip", true, true, kGzip},
      {"br;q=0.5, gzip;q=0.8", true, true, kGzip},
      {"br;q=0.8, gzip;q=0.8", true, true, kBrotli},
      {"br ; q=0.001", true, false, kIdentity},
      {"br ; q=0.001", false, true, kBrotli},
      {"gzip;q=0.000", true, true, kIdentity},
      {"gzip;q=0", true, true, kIdentity},
      {"gzip;q=1.0", true, true, kGzip},
      {"gzip;q=nonsense", true, true, kGzip},
      {"*", true, true, kBrotli},
      {"*;q=0", true, true, kIdentity},
      {"*;q=0, gzip", true, true, kGzip},
      {"br;q=0, *", true, true, kGzip},
      {" , ,gzip", true, true, kGzip},
      {"gzipx, brx", true, true, kIdentity},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PickCoding(c.accept, c.gzip, c.brotli), c.want)
        << c.accept << " gzip " << c.gzip << " brotli " << c.brotli;
  }
}

// The compressed form goes only to a request that takes its coding, with
// Content-Encoding and Vary; any other answer is exactly the plain one,
// headers and all.
TEST(StaticFilesTest, CompressedFormsFollowAcceptEncoding) {
  struct Case {
    std::string request;
    std::string body;
    // nullopt means the header must be absent, which differs from being empty.
    std::optional<std::string> encoding;
    bool vary;
  };
  // Each form has its own text, so the body shows which one was sent. gzip-only.js with "br" alone
  // falls back to the plain bytes, and then carries no Vary either.
  const Case cases[] = {
      {"GET /both.css HTTP/1.1", "plain css", std::nullopt, false},
      {"GET /both.css HTTP/1.1\r\nAccept-Encoding: gzip, br", "BR", "br", true},
      {"GET /both.css HTTP/1.1\r\nAccept-Encoding: gzip", "GZ", "gzip", true},
      {"GET /both.css HTTP/1.1\r\nAccept-Encoding: identity", "plain css",
       std::nullopt, false},
      {"GET /gzip-only.js HTTP/1.1\r\nAccept-Encoding: br", "plain js",
       std::nullopt, false},
      {"GET /gzip-only.js HTTP/1.1\r\nAccept-Encoding: br, gzip", "GZ", "gzip",
       true},
      // A file without compressed forms answers as it always did.
      {"GET /app.js HTTP/1.1\r\nAccept-Encoding: gzip, br", "let a;",
       std::nullopt, false},
  };
  Router router = MakeRouter();
  for (const Case& c : cases) {
    auto responses = ParseResponsesForTesting(
        ServeBytesForTesting(router, {}, c.request + "\r\n\r\n", "127.0.0.1"));
    ASSERT_EQ(responses.size(), 1u) << c.request;
    EXPECT_EQ(responses[0].status, 200) << c.request;
    EXPECT_EQ(responses[0].body, c.body) << c.request;
    EXPECT_EQ(responses[0].Header("Content-Encoding"), c.encoding) << c.request;
    EXPECT_EQ(responses[0].HeaderCount("Vary"), c.vary ? 1u : 0u) << c.request;
    // The length must be that of the form sent: 2 for "GZ", 9 for "plain css".
    EXPECT_EQ(responses[0].Header("Content-Length"),
              std::to_string(c.body.size()))
        << c.request;
  }
  // HEAD names the length of what GET would send.
  auto head = ParseResponsesForTesting(
      ServeBytesForTesting(router, {},
                           "HEAD /both.css HTTP/1.1\r\nAccept-Encoding: "
                           "br\r\n\r\n",
                           "127.0.0.1"),
      {true});
  ASSERT_EQ(head.size(), 1u);
  EXPECT_EQ(head[0].Header("Content-Encoding"), "br");
  // The size of "BR", not the 9 of the plain file: HEAD goes through the same choice of coding as
  // GET.
  EXPECT_EQ(head[0].Header("Content-Length"), "2");
}

TEST(StaticFilesTest, ContentTypeByExtension) {
  struct Case {
    const char* name;
    const char* type;
  };
  // "a.js.map" goes by its last dot, "A.PNG" ignores letter case, and "README" has no dot at all.
  // In "dir.html/file" the dot belongs to the directory, so the default type applies.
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
