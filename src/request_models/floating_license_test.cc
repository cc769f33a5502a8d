// Decoding of lease request bodies: what is accepted, what is refused.
#include "request_models/floating_license.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::request_models {
namespace {

// The zero record with `set` applied.
template <typename F>
FloatingLicense With(F set) {
  FloatingLicense r;
  set(r);
  return r;
}

TEST(DecodeFloatingLicenseRequestTest, DecodesEveryField) {
  auto r = DecodeFloatingLicenseRequest(R"({
    "os": "Linux", "osVersion": "6.1", "userHash": "u1", "hostname": "pc",
    "fingerprint": "fp", "leaseDuration": 120, "offline": true,
    "clientVersion": "2.0",
    "metadata": [{"key": "k1", "value": "v1"}, {"key": "k2", "value": "<&>"}]
  })");
  ASSERT_TRUE(r.ok()) << r.error().message;
  FloatingLicense want{"Linux", "6.1", "u1",
                       "pc",    "fp",  120,
                       true,    "2.0", {{"k1", "v1"}, {"k2", "<&>"}}};
  EXPECT_EQ(*r, want);
}

TEST(DecodeFloatingLicenseRequestTest, LooseWhereItMayBe) {
  struct Case {
    const char* body;
    FloatingLicense want;
  } cases[] = {
      {"{}", {}},
      {" \n{}\t", {}},
      {R"({"HOSTNAME":"a","OsVersion":"b","LEASEduration":5})",
       With([](auto& r) {
         r.OsVersion = "b";
         r.Hostname = "a";
         r.LeaseDuration = 5;
       })},
      {R"({"unknown":[1,{"x":null}],"os":"x"})",
       With([](auto& r) { r.Os = "x"; })},
      {R"({"os":null,"offline":null,"leaseDuration":null,"metadata":null})",
       {}},
      {R"({"metadata":[]})", {}},
      {R"({"metadata":[{}]})", With([](auto& r) {
         r.Metadata = {{"", ""}};
       })},
      {R"({"metadata":[{"KEY":"k","Value":null,"extra":1}]})",
       With([](auto& r) {
         r.Metadata = {{"k", ""}};
       })},
      {R"({"leaseDuration":-9223372036854775808})",
       With([](auto& r) { r.LeaseDuration = INT64_MIN; })},
      {R"({"leaseDuration":9223372036854775807})",
       With([](auto& r) { r.LeaseDuration = INT64_MAX; })},
      {R"({"leaseDuration":-0})", {}},
      // Repeated names, exactly or in another case: the later one counts.
      {R"({"os":"a","os":"b"})", With([](auto& r) { r.Os = "b"; })},
      {R"({"os":"a","OS":"b"})", With([](auto& r) { r.Os = "b"; })},
      {R"({"hostname":"h\u00e4\u0000"})",
       With([](auto& r) { r.Hostname = std::string("h\xc3\xa4\0", 4); })},
  };
  for (const Case& c : cases) {
    auto r = DecodeFloatingLicenseRequest(c.body);
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.body;
  }
}

TEST(DecodeFloatingLicenseRequestTest, RefusesWhatIsNotThisRecord) {
  const char* bodies[] = {
      "",
      " ",
      "null",
      "[]",
      "\"x\"",
      "1",
      "true",
      "{",
      "{} {}",
      "{}x",
      "{'os':'x'}",
      R"({"os":"a",})",
      "/*c*/{}",
      R"({"os":1})",
      R"({"os":true})",
      R"({"os":["x"]})",
      R"({"os":{}})",
      R"({"offline":"true"})",
      R"({"offline":1})",
      R"({"leaseDuration":"60"})",
      R"({"leaseDuration":1.5})",
      R"({"leaseDuration":1.0})",
      R"({"leaseDuration":1e3})",
      R"({"leaseDuration":9223372036854775808})",
      R"({"leaseDuration":-9223372036854775809})",
      R"({"leaseDuration":true})",
      R"({"metadata":{}})",
      R"({"metadata":"k=v"})",
      R"({"metadata":[null]})",
      R"({"metadata":[["k","v"]]})",
      R"({"metadata":[{"key":1}]})",
      R"({"metadata":[{"value":false}]})",
      "{\"os\":\"\xff\"}",          // not UTF-8
      "{\"os\":\"\xed\xa0\x80\"}",  // an encoded surrogate
      R"({"os":"\ud800"})",         // a lone escaped surrogate
      "{\"os\":\"a\nb\"}",          // raw control character in a string
  };
  for (const char* body : bodies) {
    EXPECT_FALSE(DecodeFloatingLicenseRequest(body).ok()) << body;
  }
}

TEST(DecodeFloatingLicenseRequestTest, EmbeddedNulAndDeepNestingAreRefused) {
  EXPECT_FALSE(DecodeFloatingLicenseRequest(std::string("{}\0", 3)).ok());
  std::string deep =
      R"({"x":)" + std::string(1000, '[') + std::string(1000, ']') + "}";
  EXPECT_FALSE(DecodeFloatingLicenseRequest(deep).ok());
}

TEST(DecodeFloatingLicenseRequestTest, LargeBodyBeyondTheScratchBuffer) {
  std::string body = R"({"metadata":[)";
  for (int i = 0; i < 2000; ++i) {
    body += (i ? "," : "") + std::string(R"({"key":"k)") + std::to_string(i) +
            R"(","value":"v"})";
  }
  body += "]}";
  auto r = DecodeFloatingLicenseRequest(body);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->Metadata.size(), 2000u);
  EXPECT_EQ(r->Metadata[1999].Key, "k1999");
}

}  // namespace
}  // namespace corvane::request_models
