// The route table end to end without a socket: filters in their order, the
// lease endpoints, sign-in and authorisation, dashboard files and the
// fallback redirect, all answered through the one error handler.
#include "routes/routes.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "common/clock.h"
#include "controllers/error_handler.h"
#include "controllers/lease_controller.h"
#include "http_server/embedded_files.h"
#include "http_server/testing.h"
#include "services/config/configuration.h"
#include "services/encryption/jwt.h"
#include "services/persistence/lease_store.h"

namespace corvane {
namespace {

using http_server::ParsedResponse;

// The signing secret given to the routes in Rebuild. SignInTokenLifetime signs a token with a
// different one and expects 401.
constexpr char kSecret[] = "0123456789abcdef0123456789abcdef-test-secret";

class RoutesTest : public ::testing::Test {
 protected:
  // The configuration is global to the process, so it is reset to defaults before the key and the
  // admin account are set. Rebuild comes last because it needs both the configuration and dir_.
  void SetUp() override {
    config::MutableConfig() = config::Configuration{};
    config::MutableConfig().Auth.ApiKey = "key-1";
    config::MutableConfig().Auth.Admins = {{"admin", "s3cret", ""}};
    // The test name in the path keeps tests of this fixture from reading one another's lease file.
    dir_ =
        std::filesystem::temp_directory_path() /
        ("corvane-routes-" +
         std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    Rebuild();
  }
  void TearDown() override {
    // The store is stopped before the directory holding its file is deleted. The configuration and
    // the clock are reset as well, since both outlive the fixture and would leak into later tests.
    store_->Stop();
    std::filesystem::remove_all(dir_);
    config::MutableConfig() = config::Configuration{};
    clock::ResetForTesting();
  }

  // Routes read the configuration when they run; the settings copy it here.
  void Rebuild() {
    if (store_) store_->Stop();
    table_ = std::make_unique<repository::LeaseTable>();
    store_ = std::make_unique<persistence::LeaseStore>(
        *table_, dir_ / "floating_licenses.json");
    leases_ = std::make_unique<controllers::LeaseController>(*table_, *store_);
    router_ = http_server::Router();
    routes::SetupRoutes(router_, http_server::EmbeddedPublicFiles(),
                        {*leases_, *table_, kSecret});
    settings_.trusted_proxies = config::Config().Proxy.TrustedProxies;
    settings_.error_handler = controllers::handleRequestError;
  }

  // Builds one raw HTTP/1.1 request, serves it as if it came from remote, and parses the answer.
  // The headers argument is pasted in as is, so every header line in it must end with \r\n.
  // Content-Length is added here, even for an empty body, so callers leave it out.
  ParsedResponse Do(const std::string& method, const std::string& target,
                    const std::string& body = "",
                    const std::string& headers = "",
                    const std::string& remote = "127.0.0.1") {
    std::string raw =
        method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + headers +
        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto out =
        http_server::ServeBytesForTesting(router_, settings_, raw, remote);
    // The parser has to be told about HEAD: such an answer announces a Content-Length but carries
    // no body.
    auto parsed =
        http_server::ParseResponsesForTesting(out, {method == "HEAD"});
    // This check does not stop the test, so an empty result is replaced by a default response
    // instead of being indexed.
    EXPECT_EQ(parsed.size(), 1u) << out;
    return parsed.empty() ? ParsedResponse{} : parsed[0];
  }

  // Takes a lease and returns its id. A refusal is reported by the status check first; if the body
  // then has no id, parsing or the lookup throws and ends the test.
  std::string Take(const std::string& body = R"({"hostname":"pc1"})") {
    auto r = Do("POST", "/api/floating-licenses", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return std::string(boost::json::parse(r.body).at("id").as_string());
  }

  std::filesystem::path dir_;
  // The store refers to the table, and the controller to both. Members are destroyed in reverse
  // order, so keep this declaration order.
  std::unique_ptr<repository::LeaseTable> table_;
  std::unique_ptr<persistence::LeaseStore> store_;
  std::unique_ptr<controllers::LeaseController> leases_;
  http_server::Router router_;
  http_server::Settings settings_;
};

TEST_F(RoutesTest, TakeRenewReadDrop) {
  auto take =
      Do("POST", "/api/floating-licenses",
         R"({"hostname":"pc1","metadata":[{"key":"a&b","value":"<x>"}]})");
  ASSERT_EQ(take.status, 200);
  // The take answer is JSON sent as plain text with a closing newline, while the list below is
  // sent as application/json.
  EXPECT_EQ(take.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(take.body.back(), '\n');
  EXPECT_NE(take.body.find(R"({"key":"a&b","value":"<x>"})"),
            std::string::npos);
  std::string id(boost::json::parse(take.body).at("id").as_string());

  for (auto method : {"PUT", "PATCH"}) {
    auto renew = Do(method, "/api/floating-licenses/" + id, "{}");
    EXPECT_EQ(renew.status, 200) << method;
  }
  auto list = Do("GET", "/api/floating-licenses?apiKey=key-1");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.Header("Content-Type"), "application/json");
  EXPECT_EQ(boost::json::parse(list.body).as_array().size(), 1u);
  EXPECT_EQ(Do("GET", "/api/floating-licenses/" + id + "?apiKey=key-1").status,
            200);

  // Taking, renewing and dropping work here without a key; the reads above pass apiKey.
  auto drop = Do("DELETE", "/api/floating-licenses/" + id);
  EXPECT_EQ(drop.status, 204);
  EXPECT_EQ(drop.body, "");
  // Once the lease is dropped, deleting, renewing and reading it give the same 404, so a second
  // DELETE is not a silent success.
  for (auto [method, path] : {std::pair{"DELETE", "/api/floating-licenses/"},
                              std::pair{"PUT", "/api/floating-licenses/"},
                              std::pair{"GET", "/api/floating-licenses/"}}) {
    auto r = Do(method, path + id + "?apiKey=key-1", "{}");
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.body, R"({"message":"Floating license does not exist!"})");
  }
  EXPECT_EQ(Do("GET", "/api/floating-licenses?apiKey=key-1").body, "[]");
}

TEST_F(RoutesTest, TakeRefusals) {
  const std::string invalid =
      R"({"code":"INVALID_FLOAT_CLIENT_REQUEST","message":"Invalid request!"})";
  // Both refusals carry the same message, so the code alone tells them apart.
  const std::string too_long =
      R"({"code":"MAX_OFFLINE_LEASE_DURATION_EXCEEDED","message":"Invalid request!"})";
  // An empty answer means the body is not compared, as for the accepted cases whose bodies hold a
  // new id.
  struct {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"", 400, invalid},
      {"null", 400, invalid},
      {"[1]", 400, invalid},
      {R"({"offline":"yes"})", 400, invalid},
      {R"({"leaseDuration":1.5})", 400, invalid},
      {R"({"offline":true,"fingerprint":"f","leaseDuration":-1})", 400,
       invalid},
      {R"({"offline":true,"fingerprint":"f","leaseDuration":31})", 400,
       too_long},
      {R"({"offline":true,"fingerprint":"f","leaseDuration":30})", 200, ""},
      {R"({"offline":false,"leaseDuration":99999})", 200, ""},
      {"{}", 200, ""},
  };
  // The offline limit is 30 by default: 30 passes, 31 is too long, and -1 is invalid rather than
  // too long. With offline false, 99999 is accepted, so the limit does not apply there.
  for (const auto& c : cases) {
    auto r = Do("POST", "/api/floating-licenses", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.body;
    }
  }
}

TEST_F(RoutesTest, BlockListSparesOnlyTheSignInRoute) {
  config::MutableConfig().Server.BlockedIps = {"10.0.0.5"};
  Rebuild();
  auto home = Do("GET", "/", "", "", "10.0.0.5");
  EXPECT_EQ(home.status, 403);
  EXPECT_EQ(
      home.body,
      R"({"code":"IP_ADDRESS_NOT_ALLOWED","message":"The request is forbidden!"})");
  // A wrong password gives 400, which shows the blocked address got as far as the sign-in check
  // instead of being stopped with 403.
  auto login =
      Do("POST", "/api/login", R"({"username":"admin","password":"no"})",
         "Content-Type: application/json\r\n", "10.0.0.5");
  EXPECT_EQ(login.status, 400);
  EXPECT_EQ(Do("GET", "/", "", "", "10.0.0.50").status, 200);
}

TEST_F(RoutesTest, TrustedProxies) {
  config::MutableConfig().Proxy.TrustedProxies = {"10.0.0.1"};
  Rebuild();
  const std::string refused =
      R"({"code":"PROXY_SERVER_NOT_TRUSTED","message":"The request is forbidden!"})";
  // Unlike the block list, the proxy check does not spare the sign-in route.
  for (auto [method, path] :
       {std::pair{"GET", "/"}, std::pair{"POST", "/api/login"},
        std::pair{"POST", "/api/floating-licenses"}}) {
    auto r = Do(method, path, "{}", "", "192.168.1.5");
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, refused) << path;
  }
  auto via_proxy =
      Do("POST", "/api/floating-licenses", R"({"hostname":"h"})",
         "X-Forwarded-For: garbage, 172.16.0.9, 10.0.0.1\r\n", "10.0.0.1");
  ASSERT_EQ(via_proxy.status, 200);
  auto list = boost::json::parse(
      Do("GET", "/api/floating-licenses?apiKey=key-1", "", "", "10.0.0.1")
          .body);
  EXPECT_EQ(list.as_array()[0].at("ip").as_string(), "172.16.0.9");
}

TEST_F(RoutesTest, CrossOriginFilter) {
  config::MutableConfig().Server.BlockedIps = {"10.0.0.5"};
  Rebuild();
  // The caller is on the block list yet gets 204, so a preflight is answered before the block list
  // is consulted.
  auto preflight =
      Do("OPTIONS", "/api/floating-licenses", "",
         "Origin: http://a\r\nAccess-Control-Request-Method: POST\r\n"
         "Access-Control-Request-Headers: content-type\r\n",
         "10.0.0.5");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Methods"),
            "GET,POST,HEAD,PUT,DELETE,PATCH");
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Headers"), "content-type");
  EXPECT_EQ(
      preflight.Header("Vary"),
      "Access-Control-Request-Method, Access-Control-Request-Headers, Origin");
  EXPECT_FALSE(preflight.Header("Access-Control-Allow-Credentials"));

  // Without Access-Control-Request-Method this is no preflight. It runs on to the fallback
  // redirect and gains just the Vary header.
  auto plain_options = Do("OPTIONS", "/x", "", "Origin: http://a\r\n");
  EXPECT_EQ(plain_options.status, 301);
  EXPECT_EQ(plain_options.Header("Vary"), "Origin");
  EXPECT_FALSE(plain_options.Header("Access-Control-Allow-Origin"));

  auto get = Do("GET", "/api/server/config", "", "Origin: http://a\r\n");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(
      Do("GET", "/api/server/config").Header("Access-Control-Allow-Origin"));
}

TEST_F(RoutesTest, FallbackRedirectAndDashboardFiles) {
  // A known path with the wrong method is redirected like an unknown one, not answered with 404 or
  // 405.
  for (auto [method, path] :
       {std::pair{"GET", "/nothing/here?x=1"}, std::pair{"GET", "/api/login"},
        std::pair{"POST", "/"},
        std::pair{"DELETE", "/api/floating-licenses"}}) {
    auto r = Do(method, path);
    EXPECT_EQ(r.status, 301) << method << " " << path;
    EXPECT_EQ(r.Header("Location"), "/") << path;
    EXPECT_EQ(r.body, "") << path;
  }
  auto index = Do("GET", "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.Header("Content-Type")->rfind("text/html", 0), 0u);
  auto head = Do("HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD must announce the size that GET really sends.
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(index.body.size()));
  EXPECT_EQ(Do("GET", "/login.html/").status, 200);
}

// Dashboard files may not be framed by another site (a hidden frame could
// take the click on Revoke); API answers and the redirect stay as they were.
TEST_F(RoutesTest, OnlyDashboardFilesRefuseFraming) {
  config::MutableConfig().Server.BlockedIps = {"10.0.0.5"};
  Rebuild();
  for (auto [method, path] :
       {std::pair{"GET", "/"}, std::pair{"HEAD", "/"},
        std::pair{"GET", "/dashboard.js"}, std::pair{"GET", "/login.html"},
        std::pair{"GET", "/dashboard.css"}}) {
    auto r = Do(method, path);
    EXPECT_EQ(r.status, 200) << method << " " << path;
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY") << method << " " << path;
    EXPECT_EQ(r.Header("Content-Security-Policy"), "frame-ancestors 'none'")
        << method << " " << path;
    EXPECT_EQ(r.HeaderCount("X-Frame-Options"), 1u) << path;
  }
  // These answers pair by index with statuses below, so both arrays must change together. The last
  // asks for a dashboard path from a blocked address: the 403 carries no framing headers.
  const ParsedResponse others[] = {
      Do("GET", "/api/server/config"),
      Do("POST", "/api/floating-licenses", R"({"hostname":"h"})"),
      Do("GET", "/api/floating-licenses?apiKey=key-1"),
      Do("GET", "/api/server/stats"),
      Do("GET", "/no/such/file"),
      Do("GET", "/", "", "", "10.0.0.5"),
  };
  const int statuses[] = {200, 200, 200, 401, 301, 403};
  for (size_t i = 0; i < std::size(others); ++i) {
    EXPECT_EQ(others[i].status, statuses[i]) << i;
    EXPECT_EQ(others[i].HeaderCount("X-Frame-Options"), 0u) << i;
    EXPECT_EQ(others[i].HeaderCount("Content-Security-Policy"), 0u) << i;
  }
}

TEST_F(RoutesTest, AdminRoutesNeedKeyOrToken) {
  const std::string refused =
      R"({"message":"Invalid access token or API key!"})";
  auto none = Do("GET", "/api/server/stats");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, refused);
  // The key must match in letter case and in full length.
  EXPECT_EQ(Do("GET", "/api/floating-licenses?apiKey=KEY-1").status, 401);
  EXPECT_EQ(Do("GET", "/api/floating-licenses?apiKey=key-1x").status, 401);
  auto config = Do("GET", "/api/server/config");
  EXPECT_EQ(config.status, 200);
  EXPECT_EQ(config.body,
            R"({"leaseDuration":60,"maxOfflineLeaseDuration":30})");

  Take();
  Take(R"({"offline":true,"fingerprint":"f1","leaseDuration":30})");
  // Mixed case and a trailing slash still reach the route. The total of 2 includes the offline
  // lease, which is also counted separately as 1.
  auto stats = Do("GET", "/API/Server/Stats/?apiKey=key-1");
  EXPECT_EQ(stats.status, 200);
  EXPECT_EQ(
      stats.body,
      R"({"leaseDuration":60,"maxOfflineLeaseDuration":30,"totalFloatingClients":2,)"
      R"("totalOfflineFloatingClients":1,"version":"4.16.1"})");
  EXPECT_EQ(Do("HEAD", "/api/server/stats?apiKey=key-1").status, 200);
}

TEST_F(RoutesTest, SignInTokenLifetime) {
  // The clock is pinned so that the token's lifetime can be checked to the second.
  clock::SetForTesting(1'700'000'000);
  const std::string json = "Content-Type: application/json; charset=utf-8\r\n";
  EXPECT_EQ(
      Do("POST", "/api/login", R"({"username":"admin","password":"bad"})", json)
          .body,
      R"({"message":"Authentication Failed. Please try again!"})");
  // The credentials are right here; the content type alone causes the 400.
  EXPECT_EQ(
      Do("POST", "/api/login", R"({"username":"admin","password":"s3cret"})",
         "Content-Type: text/plain\r\n")
          .status,
      400);
  auto ok = Do("POST", "/api/login",
               R"({"userName":"admin","password":"s3cret"})", json);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Header("Content-Type"), "application/json");
  std::string token(boost::json::parse(ok.body).at("accessToken").as_string());

  auto with = [&](const std::string& auth) {
    return Do("GET", "/api/server/stats", "", "Authorization: " + auth + "\r\n")
        .status;
  };
  EXPECT_EQ(with("Bearer " + token), 200);
  EXPECT_EQ(with("bearer " + token), 200);
  EXPECT_EQ(with("Bearer"), 401);
  // The token still works exactly 3600 seconds after sign-in and is refused one second later.
  clock::SetForTesting(1'700'000'000 + 3600);
  EXPECT_EQ(with("Bearer " + token), 200);
  clock::SetForTesting(1'700'000'000 + 3601);
  EXPECT_EQ(with("Bearer " + token), 401);
  // The name is that of a real admin and the time lies ahead of the pinned clock, which leaves the
  // foreign secret as the reason for refusal.
  auto other = encryption::SignToken("another-secret-of-another-run", "admin",
                                     1'800'000'000);
  EXPECT_EQ(with("Bearer " + *other), 401);
}

}  // namespace
}  // namespace corvane
