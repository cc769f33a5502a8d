// Signing and checking of HS256 access tokens. Boost.JSON is used with error
// codes and its remaining exceptions (allocation) are caught here.
#include "services/encryption/jwt.h"

#include <boost/json.hpp>
#include <exception>
#include <optional>

#include "services/encryption/base64url.h"
#include "services/encryption/hmac.h"

namespace corvane::encryption {
namespace {

// Signed as these exact bytes. Verify parses a token's header instead of comparing it with this
// text, so other member orders and extra members pass.
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

// Views into the token given to Split, valid only while that text lives. signing_input keeps the
// header, dot and claims as received, so the MAC is checked without encoding anything again.
struct Segments {
  std::string_view header, claims, signature, signing_input;
};

// Splits the compact form into exactly three parts; a fourth is refused.
std::optional<Segments> Split(std::string_view token) {
  const size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (token.find('.', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  // For "a.b.c" the dots are at 1 and 3, giving "a", "b", "c" and the signing input "a.b". Empty
  // parts are not refused here.
  return Segments{token.substr(0, first),
                  token.substr(first + 1, second - first - 1),
                  token.substr(second + 1), token.substr(0, second)};
}

std::optional<boost::json::object> DecodeObject(std::string_view segment) {
  Result<std::string> bytes = Base64UrlDecode(segment);
  if (!bytes) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(*bytes, ec);
  // Syntax errors, trailing text included, arrive through ec; valid JSON of another type, such as
  // an array, is refused as well.
  if (ec || !value.is_object()) return std::nullopt;
  return std::move(value.as_object());
}

bool SignatureMatches(std::string_view secret, const Segments& parts) {
  Result<std::string> sent = Base64UrlDecode(parts.signature);
  if (!sent) return false;
  Result<std::string> expected = HmacSha256(secret, parts.signing_input);
  // Compares decoded bytes, not base64url text; a signature of any length but the MAC's is
  // unequal.
  return expected && ConstantTimeEquals(*sent, *expected);
}

// A time claim's value: 0 when absent (0 also means "not set"), nullopt
// when it is not a JSON integer that fits in 64 signed bits.
std::optional<int64_t> TimeClaim(const boost::json::object& claims,
                                 std::string_view name) {
  const boost::json::value* value = claims.if_contains(name);
  if (value == nullptr) return 0;
  // The parser stores 1700000000.0 as a double and 9223372036854775808 as unsigned, so neither
  // passes as int64.
  if (!value->is_int64()) return std::nullopt;
  return value->get_int64();
}

bool TimeClaimsHold(const boost::json::object& claims, int64_t now) {
  const std::optional<int64_t> exp = TimeClaim(claims, "exp");
  // The expiry second itself still counts: exp 1700000000 holds at now 1700000000 and fails one
  // second later.
  if (!exp || (*exp != 0 && *exp < now)) return false;
  for (std::string_view name : {"iat", "nbf"}) {
    const std::optional<int64_t> at = TimeClaim(claims, name);
    if (!at || (*at != 0 && *at > now)) return false;
  }
  return true;
}

bool Verify(std::string_view secret, std::string_view token, int64_t now) {
  const std::optional<Segments> parts = Split(token);
  if (!parts) return false;
  const std::optional<boost::json::object> header = DecodeObject(parts->header);
  const std::optional<boost::json::object> claims = DecodeObject(parts->claims);
  if (!header || !claims) return false;
  const boost::json::value* alg = header->if_contains("alg");
  // An exact, case-sensitive match made before any MAC is computed, so "none" and "hs256" stop
  // here.
  if (alg == nullptr || !alg->is_string() || alg->get_string() != "HS256") {
    return false;
  }
  return SignatureMatches(secret, *parts) && TimeClaimsHold(*claims, now);
}

}  // namespace

Result<std::string> SignToken(std::string_view secret,
                              std::string_view username, int64_t exp) {
  if (secret.empty()) return Error{"empty token signing secret"};
  try {
    boost::json::object claims;
    // The object keeps insertion order when serialized, so these two lines fix the order of the
    // claims in the token.
    claims["username"] = username;
    claims["exp"] = exp;
    std::string token = Base64UrlEncode(kHeader) + '.' +
                        Base64UrlEncode(boost::json::serialize(claims));
    // At this point token is exactly the signing input; the second dot must not be added until the
    // MAC is taken.
    Result<std::string> mac = HmacSha256(secret, token);
    if (!mac) return mac.error();
    token += '.';
    token += Base64UrlEncode(*mac);
    return token;
  } catch (const std::exception& e) {
    return Error{std::string("token signing failed: ") + e.what()};
  }
}

bool VerifyToken(std::string_view secret, std::string_view token, int64_t now) {
  // HmacSha256 accepts an empty key, so an empty secret has to be refused here.
  if (secret.empty()) return false;
  try {
    return Verify(secret, token, now);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace corvane::encryption
