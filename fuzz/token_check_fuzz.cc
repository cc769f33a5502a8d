// Fuzz target: the admin token check, VerifyToken, and the authorisation
// decision, Authorize. The first input byte picks the mode (by its value
// modulo 3); the rest is:
//   0  a token as a client sends it;
//   1  a header JSON text, a line feed, a claims JSON text: the target signs
//      them under the secret, so the claim checks behind the signature are
//      reached;
//   2  an "apiKey" query value, a line feed, an Authorization header value
//      (either may be "-" for "not sent").
// The clock is a fixed instant, kNow.
//
// Checks: an accepted token carries the signature of its first two parts
// under the secret and every segment is the one base64url text of its
// bytes; for signed texts, the answer is what the header and time-claim
// rules give; Authorize passes exactly on the key or an accepted bearer
// token.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/ascii.h"
#include "fuzz_check.h"
#include "middlewares/authorization_validator/authorize.h"
#include "services/encryption/base64url.h"
#include "services/encryption/hmac.h"
#include "services/encryption/jwt.h"

namespace {

namespace json = boost::json;
using namespace corvane;

constexpr std::string_view kSecret =
    "fuzz-secret-0123456789abcdef0123456789abcdef";
constexpr std::string_view kApiKey = "fuzz-api-key";
constexpr int64_t kNow = 1700000000;

std::string Sign(std::string_view signing_input) {
  Result<std::string> mac = encryption::HmacSha256(kSecret, signing_input);
  FUZZ_CHECK(mac.ok(), "HMAC works");
  return encryption::Base64UrlEncode(*mac);
}

void CheckAcceptedToken(std::string_view token) {
  const size_t last = token.rfind('.');
  FUZZ_CHECK(last != std::string_view::npos, "three parts");
  FUZZ_CHECK(token.substr(last + 1) == Sign(token.substr(0, last)),
             "signed under the secret");
  for (std::string_view rest = token; !rest.empty();) {
    const size_t dot = rest.find('.');
    const std::string_view segment = rest.substr(0, dot);
    auto bytes = encryption::Base64UrlDecode(segment);
    FUZZ_CHECK(bytes.ok() && encryption::Base64UrlEncode(*bytes) == segment,
               "each segment is the one text of its bytes");
    rest = dot == std::string_view::npos ? "" : rest.substr(dot + 1);
  }
}

void CheckRawToken(std::string_view token) {
  if (encryption::VerifyToken(kSecret, token, kNow)) CheckAcceptedToken(token);
  // Any strict base64url text decodes back to itself.
  if (auto bytes = encryption::Base64UrlDecode(token); bytes.ok()) {
    FUZZ_CHECK(encryption::Base64UrlEncode(*bytes) == token, "round trip");
  }
}

std::optional<json::object> ObjectOf(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

// The rules: header "alg" is the string "HS256"; "exp", "iat" and "nbf",
// when present, are 64-bit integers; exp (unless 0) is not before now,
// iat and nbf (unless 0) are not after it.
bool ShouldAccept(std::string_view header, std::string_view claims) {
  auto h = ObjectOf(header);
  auto c = ObjectOf(claims);
  if (!h || !c) return false;
  const json::value* alg = h->if_contains("alg");
  if (!alg || !alg->is_string() || alg->get_string() != "HS256") return false;
  for (std::string_view name : {"exp", "iat", "nbf"}) {
    const json::value* v = c->if_contains(name);
    if (!v) continue;
    if (!v->is_int64()) return false;
    const int64_t t = v->get_int64();
    if (t == 0) continue;
    if (name == "exp" ? t < kNow : t > kNow) return false;
  }
  return true;
}

void CheckSignedTexts(std::string_view input) {
  const size_t nl = input.find('\n');
  const std::string_view header = input.substr(0, nl);
  const std::string_view claims =
      nl == std::string_view::npos ? "" : input.substr(nl + 1);
  std::string token = encryption::Base64UrlEncode(header) + '.' +
                      encryption::Base64UrlEncode(claims);
  token += '.' + Sign(token);
  FUZZ_CHECK(encryption::VerifyToken(kSecret, token, kNow) ==
                 ShouldAccept(header, claims),
             "the header and time-claim rules");
  FUZZ_CHECK(!encryption::VerifyToken("another secret", token, kNow),
             "another secret never passes");
}

std::optional<std::string_view> Sent(std::string_view value) {
  if (value == "-") return std::nullopt;
  return value;
}

void CheckAuthorize(std::string_view input) {
  const size_t nl = input.find('\n');
  const auto query = Sent(input.substr(0, nl));
  const auto header =
      Sent(nl == std::string_view::npos ? "-" : input.substr(nl + 1));
  bool want = query && *query == kApiKey;
  if (!want && header && header->size() > 7) {
    want = ascii::EqualsIgnoreCase(header->substr(0, 6), "bearer") &&
           encryption::VerifyToken(kSecret, header->substr(7), kNow);
  }
  FUZZ_CHECK(authorization_validator::Authorize(kSecret, kApiKey, query, header,
                                                kNow) == want,
             "key or accepted bearer token");
  FUZZ_CHECK(
      !authorization_validator::Authorize(kSecret, "", query, header, kNow) ||
          (header && header->size() > 7),
      "an empty configured key lets nothing through");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1,
                              size - 1);
  switch (data[0] % 3) {
    case 0:
      CheckRawToken(rest);
      break;
    case 1:
      CheckSignedTexts(rest);
      break;
    default:
      CheckAuthorize(rest);
  }
  return 0;
}
