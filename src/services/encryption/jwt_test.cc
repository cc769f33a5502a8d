/*
 * Exercises signing and verification together and apart. One test compares a whole token with a
 * fixed string, another decodes its segments, and the rest ask VerifyToken for a yes or no. Forge
 * builds tokens that SignToken would not issue, from raw header and claims text, and the two table
 * tests run them against the same secret and the same fixed time.
 */
#include "services/encryption/jwt.h"

#include <gtest/gtest.h>

#include <string>

#include "services/encryption/base64url.h"
#include "services/encryption/hmac.h"

namespace corvane::encryption {
namespace {

constexpr std::string_view kSecret = "test-secret";
// A fixed time lets the cases spell out the boundaries: exp 1700000000 is accepted and 1699999999
// refused, while iat or nbf 1700000001 is one second too early.
constexpr int64_t kNow = 1700000000;
constexpr std::string_view kHs256 = R"({"alg":"HS256","typ":"JWT"})";

// A token with the given header and claims texts, correctly signed, so a
// refusal can only come from the content under test.
std::string Forge(std::string_view header, std::string_view claims,
                  std::string_view secret = kSecret) {
  // Must match the signing input that Split cuts out, everything before the second dot, or every
  // forged token would fail on its signature.
  const std::string input =
      Base64UrlEncode(header) + "." + Base64UrlEncode(claims);
  return input + "." + Base64UrlEncode(HmacSha256(secret, input).value());
}

// Pastes extra in front of the closing brace, so it must be empty or start with a comma. Plain
// text lets a case spell a number as 1.0 or beyond 64 bits, which a JSON builder might rewrite.
std::string Claims(std::string_view extra) {
  return std::string(R"({"username":"alice")") + std::string(extra) + "}";
}

TEST(Jwt, SignsTheExactHeaderAndClaims) {
  Result<std::string> token = SignToken(kSecret, "alice", kNow + 3600);
  ASSERT_TRUE(token);
  // Computed independently of this code.
  EXPECT_EQ(*token,
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
            "eyJ1c2VybmFtZSI6ImFsaWNlIiwiZXhwIjoxNzAwMDAzNjAwfQ."
            "ss_wXQwBQXz5OvyscjVpEGBuUux9vVTBjtn651B_pQM");
}

TEST(Jwt, EscapesTheUserNameAsJson) {
  Result<std::string> token = SignToken(kSecret, "a\"b\\c\x01", -5);
  ASSERT_TRUE(token);
  const size_t first = token->find('.');
  const size_t second = token->find('.', first + 1);
  EXPECT_EQ(Base64UrlDecode(token->substr(0, first)).value(), kHs256);
  EXPECT_EQ(
      Base64UrlDecode(token->substr(first + 1, second - first - 1)).value(),
      R"({"username":"a\"b\\c\u0001","exp":-5})");
}

TEST(Jwt, AcceptsItsOwnTokenUpToTheExpirySecond) {
  // The token expires at kNow itself, so the checks below fall before, on and just after the last
  // accepted second.
  const std::string token = SignToken(kSecret, "alice", kNow).value();
  EXPECT_TRUE(VerifyToken(kSecret, token, kNow - 3600));
  EXPECT_TRUE(VerifyToken(kSecret, token, kNow));
  EXPECT_FALSE(VerifyToken(kSecret, token, kNow + 1));
  EXPECT_FALSE(VerifyToken("other-secret", token, kNow));
}

TEST(Jwt, NeverUsesAnEmptySecret) {
  EXPECT_FALSE(SignToken("", "alice", kNow));
  // This token carries a correct MAC under the empty key, so the refusal comes from the
  // empty-secret check and not from a signature mismatch.
  EXPECT_FALSE(VerifyToken("", Forge(kHs256, Claims(""), ""), kNow));
}

// Covers time claims equal to now, zero, negative or absent, and headers with members missing,
// added or reordered.
TEST(Jwt, AcceptsWellFormedTokens) {
  const std::string cases[] = {
      Forge(kHs256, Claims(R"(,"exp":1700000000)")),
      Forge(kHs256, Claims(R"(,"exp":0)")),  // 0 means "not set"
      Forge(kHs256, Claims("")),
      Forge(kHs256, Claims(R"(,"iat":1700000000,"nbf":1700000000)")),
      Forge(kHs256, Claims(R"(,"iat":0,"nbf":-1)")),
      Forge(R"({"alg":"HS256"})", Claims("")),
      Forge(R"({"typ":"JWT","kid":"x","alg":"HS256"})", Claims("")),
      Forge(kHs256, R"({"username":7,"exp":1700000000})"),  // not examined
  };
  for (const std::string& token : cases) {
    EXPECT_TRUE(VerifyToken(kSecret, token, kNow)) << token;
  }
}

TEST(Jwt, RefusesMalformedOrUntrustedTokens) {
  // The same token heads the accepted cases above, so each variant cut from it or added to it is
  // refused for that edit alone.
  const std::string good = Forge(kHs256, Claims(R"(,"exp":1700000000)"));
  // For the tokens put together by hand below, whose header or signature Forge could not produce.
  const std::string claims = Base64UrlEncode(Claims(""));
  const std::string cases[] = {
      "",
      "..",
      "abc",
      good.substr(0, good.rfind('.')),  // two segments
      good + ".",                       // extra segment
      good + ".e30",
      "." + claims + "." + good.substr(good.rfind('.') + 1),
      "e30!." + claims + ".x",              // bad base64url
      good + "=",                           // padded signature
      good.substr(0, good.size() - 1),      // truncated signature
      good.substr(0, good.rfind('.') + 1),  // empty signature
      Forge("[]", Claims("")),
      Forge(R"("HS256")", Claims("")),
      Forge("{", Claims("")),
      Forge(kHs256, "123"),
      Forge(kHs256, R"(["username"])"),
      Forge(kHs256, Claims("") + " x"),
      Forge(R"({"alg":"none","typ":"JWT"})", Claims("")),
      Base64UrlEncode(R"({"alg":"none"})") + "." + claims + ".",
      Forge(R"({"alg":"HS512","typ":"JWT"})", Claims("")),
      Forge(R"({"alg":"hs256"})", Claims("")),
      Forge(R"({"alg":null})", Claims("")),
      Forge(R"({"typ":"JWT"})", Claims("")),
      Forge(kHs256, Claims(""), "other-secret"),
      Forge(kHs256, Claims(R"(,"exp":1699999999)")),
      Forge(kHs256, Claims(R"(,"exp":1.7e10)")),
      Forge(kHs256, Claims(R"(,"exp":1700000000.0)")),
      Forge(kHs256, Claims(R"(,"exp":"1800000000")")),
      Forge(kHs256, Claims(R"(,"exp":null)")),
      Forge(kHs256, Claims(R"(,"exp":9223372036854775808)")),
      Forge(kHs256, Claims(R"(,"exp":99999999999999999999999)")),
      Forge(kHs256, Claims(R"(,"iat":1700000001)")),
      Forge(kHs256, Claims(R"(,"nbf":1700000001)")),
      Forge(kHs256, Claims(R"(,"iat":1.0)")),
      Forge(kHs256, Claims(R"(,"nbf":"0")")),
  };
  for (const std::string& token : cases) {
    EXPECT_FALSE(VerifyToken(kSecret, token, kNow)) << token;
  }
}

}  // namespace
}  // namespace corvane::encryption
