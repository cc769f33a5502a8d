// Fuzz target: raw request bytes through the real route table, filters,
// controllers and error handler, as one connection would send them, without
// a socket.
//
// Input: one selector byte, then the bytes of the connection. The selector
// picks the connection's remote address and the proxy configuration (a
// real socket only ever gives a valid address, so that is not fuzzed):
//   '0' 127.0.0.1, no trusted proxies    '1' 10.0.0.5 (blocked), no proxies
//   '2' 10.0.0.1, a trusted proxy        '3' 192.168.1.9, proxies set but
//   '4' ::1, no trusted proxies              this is not one of them
// Any other byte picks by (its value - '0') modulo 5, or by its value
// modulo 5 when below '0'.
//
// Each input gets a fresh lease table and a fresh saved lease list (in a
// temporary directory), so an input answers the same however often it runs.
// The clock stands still at a fixed instant, so the seeds can carry a valid
// admin token.
//
// Checks beyond "no crash, no sanitizer report": the server writes exactly
// one well-formed response per request it read (and one for a request it
// refused to parse), never answers 500, and every non-empty body below
// "/api/" is valid JSON (but the plain-text 400 for a method the server
// does not know).
#include <boost/beast/core/string.hpp>
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "controllers/error_handler.h"
#include "controllers/lease_controller.h"
#include "fuzz_check.h"
#include "http_server/dispatcher.h"
#include "http_server/embedded_files.h"
#include "http_server/router.h"
#include "http_server/settings.h"
#include "http_server/testing.h"
#include "repository/lease_table.h"
#include "routes/routes.h"
#include "services/config/configuration.h"
#include "services/encryption/sha256.h"
#include "services/persistence/lease_store.h"

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace corvane;

// The seeds' admin token was signed with this secret for kNow + 3600.
constexpr char kSecret[] = "fuzz-secret-0123456789abcdef0123456789abcdef";
constexpr char kApiKey[] = "fuzz-api-key";
constexpr int64_t kNow = 1700000000;

struct Variant {
  const char* remote;
  bool proxies;
};
constexpr Variant kVariants[] = {{"127.0.0.1", false},
                                 {"10.0.0.5", false},
                                 {"10.0.0.1", true},
                                 {"192.168.1.9", true},
                                 {"::1", false}};

struct Fixture {
  fs::path dir;
  config::Configuration plain, proxied;
  http_server::Settings plain_settings, proxied_settings;
};

Fixture* TheFixture() {
  static Fixture* fixture = new Fixture;
  return fixture;
}

void RemoveDirectory() {
  std::error_code ec;
  fs::remove_all(TheFixture()->dir, ec);
}

config::Configuration BaseConfiguration() {
  config::Configuration c;
  c.Auth.ApiKey = kApiKey;
  c.Auth.Admins = {{"admin", "s3cret", ""},
                   {"hashed", "", encryption::Sha256("pw")}};
  c.Server.BlockedIps = {"10.0.0.5", "::ffff:10.0.0.7"};
  return c;
}

// What a request walk expects of the server's answer to one request.
struct Expected {
  bool head = false;
  bool json = false;  // a non-empty body must be JSON
};

// The methods the chain sees; any other gets a plain-text 400 before it.
bool KnownMethod(http::verb v) {
  switch (v) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::post:
    case http::verb::put:
    case http::verb::delete_:
    case http::verb::connect:
    case http::verb::options:
    case http::verb::trace:
    case http::verb::patch:
      return true;
    default:
      return false;
  }
}

// Reads requests off `raw` in the two steps a session takes, as
// ServeBytesForTesting does, and says what each answer must look like.
class RequestWalker {
 public:
  explicit RequestWalker(std::string_view raw) : rest_(raw) {}

  std::vector<Expected> Walk() {
    std::vector<Expected> out;
    while (!rest_.empty()) {
      http_server::RequestParser parser;
      http_server::ConfigureParser(parser);
      boost::system::error_code ec;
      if (!http_server::ParseRequestForTesting(parser, rest_, ec)) break;
      if (ec) {  // the error handler answers in JSON, then the stream ends
        out.push_back({false, true});
        break;
      }
      const auto& request = parser.get();
      std::string_view target = request.target();
      bool api = target.size() >= 5 &&
                 boost::beast::iequals(target.substr(0, 5), "/api/");
      out.push_back({request.method() == http::verb::head,
                     api && KnownMethod(request.method())});
      if (!request.keep_alive()) break;
    }
    return out;
  }

 private:
  std::string_view rest_;
};

bool IsJson(std::string_view body) {
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  boost::system::error_code ec;
  boost::json::parse(body, ec);
  return !ec;
}

void CheckAnswers(std::string_view raw, const std::string& out) {
  std::vector<Expected> expected = RequestWalker(raw).Walk();
  std::vector<bool> heads;
  for (const Expected& e : expected) heads.push_back(e.head);
  std::vector<http_server::ParsedResponse> responses =
      http_server::ParseResponsesForTesting(out, heads);
  FUZZ_CHECK(responses.size() == expected.size(),
             "one well-formed response per request");
  for (size_t i = 0; i < responses.size(); ++i) {
    const http_server::ParsedResponse& r = responses[i];
    FUZZ_CHECK(r.status != 500, "no request makes the server fail");
    if (expected[i].json && !r.body.empty()) {
      FUZZ_CHECK(IsJson(r.body), "API answers are JSON");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Fixture& f = *TheFixture();
  f.dir = fs::temp_directory_path() /
          ("corvane-fuzz-http-" + std::to_string(std::random_device{}()));
  fs::create_directories(f.dir);
  std::atexit(RemoveDirectory);
  f.plain = BaseConfiguration();
  f.proxied = BaseConfiguration();
  f.proxied.Proxy.TrustedProxies = {"10.0.0.1", "10.0.0.2"};
  for (auto* s : {&f.plain_settings, &f.proxied_settings}) {
    s->error_handler = corvane::controllers::handleRequestError;
  }
  f.proxied_settings.trusted_proxies = f.proxied.Proxy.TrustedProxies;
  clock::SetForTesting(kNow);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Fixture& f = *TheFixture();
  const uint8_t pick = data[0] >= '0' ? data[0] - '0' : data[0];
  const Variant& variant = kVariants[pick % std::size(kVariants)];
  config::MutableConfig() = variant.proxies ? f.proxied : f.plain;
  const http_server::Settings& settings =
      variant.proxies ? f.proxied_settings : f.plain_settings;
  std::string_view raw(reinterpret_cast<const char*>(data) + 1, size - 1);

  repository::LeaseTable table;
  persistence::LeaseStore store(table, f.dir / "floating_licenses.json");
  controllers::LeaseController leases(table, store);
  http_server::Router router;
  routes::SetupRoutes(router, http_server::EmbeddedPublicFiles(),
                      {leases, table, kSecret});
  std::string out =
      http_server::ServeBytesForTesting(router, settings, raw, variant.remote);
  CheckAnswers(raw, out);
  return 0;
}
