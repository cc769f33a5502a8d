// Decoding of lease request bodies: what is accepted, what is refused.
#include "request_models/floating_license.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::request_models {
namespace {

// The zero record with `set` applied.
template <typename F>
FloatingLicense With(F set) {
  // Starting from the default record lets a case name just the members it expects to change, while
  // the comparison with operator== checks that the rest stayed at zero.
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
  // Aggregate initialisation follows the declaration order of the struct, so moving a member there
  // shifts these values. Neighbouring strings such as "pc" and "fp" would still compile after a
  // swap and fail only at run time.
  FloatingLicense want{"Linux", "6.1", "u1",
                       "pc",    "fp",  120,
                       true,    "2.0", {{"k1", "v1"}, {"k2", "<&>"}}};
  EXPECT_EQ(*r, want);
}

TEST(DecodeFloatingLicenseRequestTest, LooseWhereItMayBe) {
  // In the last case the name decodes to four bytes: "h", two for the umlaut and a NUL. The
  // expected string is built with its length, 4, because the constructor from a plain C string
  // would stop at the NUL and give three.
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
         // An empty object still counts as an entry: it gives one pair with empty key and value
         // instead of being dropped.
         r.Metadata = {{"", ""}};
       })},
      {R"({"metadata":[{"KEY":"k","Value":null,"extra":1}]})",
       With([](auto& r) {
         // Key names inside an entry follow the same rules as the outer members: letter case is
         // ignored, null leaves the text empty and "extra" is skipped.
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
    // The assertion ends the test on a failed decode, so that *r below is not read from an error.
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.body;
  }
}

TEST(DecodeFloatingLicenseRequestTest, RefusesWhatIsNotThisRecord) {
  // 1.0 and 1e3 are whole numbers but not integer literals, so they are refused like 1.5. The two
  // long numbers lie one step outside int64 on either side; the limits themselves are accepted in
  // the test above. These are C strings, measured up to the first NUL, which is why a body with a
  // NUL inside has its own test.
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
  // The length 3 keeps the NUL in the body. Without it the string would end after "{}", which is a
  // valid request.
  EXPECT_FALSE(DecodeFloatingLicenseRequest(std::string("{}\0", 3)).ok());
  // The brackets balance and sit under an unknown member, so neither syntax nor type can cause the
  // refusal; the 1000 levels of nesting do.
  std::string deep =
      R"({"x":)" + std::string(1000, '[') + std::string(1000, ']') + "}";
  EXPECT_FALSE(DecodeFloatingLicenseRequest(deep).ok());
}

// Entries of `key_bytes` + `value_bytes` each, the last value `extra` bytes
// longer; keys numbered (key_bytes is at least 4).
std::string MetadataBody(size_t count, size_t key_bytes, size_t value_bytes,
                         size_t extra = 0) {
  std::string body = R"({"metadata":[)";
  for (size_t i = 0; i < count; ++i) {
    std::string key = std::to_string(i);
    // Pads on the left, so number 7 with key_bytes 4 becomes "kkk7". The subtraction is unsigned:
    // a number with more digits than key_bytes would wrap it to a huge count.
    key.insert(0, key_bytes - key.size(), 'k');
    const size_t size = value_bytes + (i + 1 == count ? extra : 0);
    body += (i ? "," : "") + std::string(R"({"key":")") + key +
            R"(","value":")" + std::string(size, 'v') + R"("})";
  }
  return body + "]}";
}

std::string TextMember(std::string_view name, std::string_view text) {
  return R"({")" + std::string(name) + R"(":")" + std::string(text) + R"("})";
}

std::string Repeat(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(DecodeFloatingLicenseRequestTest,
     EachBoundHoldsAtItsLimitAndRefusesOneMore) {
  const std::string at(kMaxTextBytes, 'x');
  const std::string over(kMaxTextBytes + 1, 'x');
  // Six characters in the body for two decoded bytes: 512 repeats take 3072 bytes of JSON but
  // decode to exactly 1024, which is accepted, and one more "x" makes 1025.
  const std::string a_umlaut = "\\u00e4";  // two bytes once decoded
  // Each pair differs by one unit and stays clear of the other bounds, so that the bound named is
  // the one that refuses. For "metadata entries", 257 keys of 4 bytes total just 1028 bytes. For
  // "metadata bytes", 64 entries of 512 + 512 bytes make 65536, and the extra byte gives a last
  // value of 513, still well below the limit for one text.
  struct Case {
    std::string what;
    std::string at_limit;
    std::string over_limit;
  } cases[] = {
      {"os", TextMember("os", at), TextMember("os", over)},
      {"osVersion", TextMember("osVersion", at), TextMember("osVersion", over)},
      {"userHash", TextMember("userHash", at), TextMember("userHash", over)},
      {"hostname", TextMember("hostname", at), TextMember("hostname", over)},
      {"fingerprint", TextMember("fingerprint", at),
       TextMember("fingerprint", over)},
      {"clientVersion", TextMember("clientVersion", at),
       TextMember("clientVersion", over)},
      {"another letter case", TextMember("HostName", at),
       TextMember("HostName", over)},
      {"decoded bytes, not escapes",
       TextMember("hostname", Repeat(a_umlaut, kMaxTextBytes / 2)),
       TextMember("hostname", Repeat(a_umlaut, kMaxTextBytes / 2) + "x")},
      {"metadata key", R"({"metadata":[{"key":")" + at + R"("}]})",
       R"({"metadata":[{"key":")" + over + R"("}]})"},
      {"metadata value", R"({"metadata":[{"value":")" + at + R"("}]})",
       R"({"metadata":[{"value":")" + over + R"("}]})"},
      {"metadata entries", MetadataBody(kMaxMetadataEntries, 4, 0),
       MetadataBody(kMaxMetadataEntries + 1, 4, 0)},
      {"empty metadata entries",
       R"({"metadata":[)" + Repeat("{},", kMaxMetadataEntries - 1) + "{}]}",
       R"({"metadata":[)" + Repeat("{},", kMaxMetadataEntries) + "{}]}"},
      {"metadata bytes", MetadataBody(kMaxMetadataBytes / 1024, 512, 512),
       MetadataBody(kMaxMetadataBytes / 1024, 512, 512, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = DecodeFloatingLicenseRequest(c.at_limit);
    EXPECT_TRUE(r.ok()) << r.error().message;
    EXPECT_FALSE(DecodeFloatingLicenseRequest(c.over_limit).ok());
  }
}

TEST(DecodeFloatingLicenseRequestTest, BodyAtTheBoundsDecodesWhole) {
  // Meets two bounds at once: 256 entries of 8 + 248 bytes are 65536 bytes in all.
  auto r = DecodeFloatingLicenseRequest(
      MetadataBody(kMaxMetadataEntries, 8, kMaxMetadataBytes / 256 - 8));
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->Metadata.size(), kMaxMetadataEntries);
  EXPECT_EQ(r->Metadata[255].Key, "kkkkk255");
  EXPECT_EQ(r->Metadata[255].Value, std::string(248, 'v'));
}

// What counts is the value the field ends with; members it ignores cost
// nothing and are not bounded.
TEST(DecodeFloatingLicenseRequestTest, BoundsApplyToTheValuesThatCount) {
  const std::string over(kMaxTextBytes + 1, 'x');
  // An exact repeat replaces the earlier value before it is measured, so the long hostname in the
  // first case does no harm. "HOSTNAME" is a different name to that rule: both members are then
  // decoded into the field, and the long first one is refused although a later one follows.
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"hostname":")" + over + R"(","hostname":"pc"})", true},
      {R"({"hostname":"pc","hostname":")" + over + R"("})", false},
      {R"({"hostname":")" + over + R"(","HOSTNAME":"pc"})", false},
      {R"({"metadata":[)" + Repeat("{},", 2000) + R"({}],"metadata":[]})",
       true},
      {R"({"unknown":")" + std::string(1 << 20, 'x') + R"("})", true},
      {R"({"unknown":[)" + Repeat("{},", 100000) + "{}]}", true},
      {R"({"metadata":[{"key":"k","note":")" + over + R"("}]})", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeFloatingLicenseRequest(c.body).ok(), c.ok)
        << c.body.substr(0, 60);
  }
}

// The body the review sent: 4 MiB of empty entries.
TEST(DecodeFloatingLicenseRequestTest, MillionsOfEmptyEntriesAreRefused) {
  // Adds three bytes at a time up to just under 4 MiB, about 1.4 million entries. They hold no key
  // or value bytes, so the bounds on text sizes cannot stop them; the entry count must.
  std::string body = R"({"metadata":[{})";
  while (body.size() < 4 * 1024 * 1024 - 8) body += ",{}";
  // Closing the array and object keeps the body well formed, so that the refusal cannot come from
  // a syntax error.
  body += "]}";
  EXPECT_FALSE(DecodeFloatingLicenseRequest(body).ok());
}

}  // namespace
}  // namespace corvane::request_models
