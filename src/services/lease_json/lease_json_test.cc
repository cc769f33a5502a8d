// JSON text of the lease records: exact member order, null metadata, and
// that every string survives a round trip through a parser (the escapes
// themselves are tested with the string writer, common/json_text).
#include "services/lease_json/lease_json.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>

namespace corvane::lease_json {
namespace {

TEST(JsonMarshalTest, ActivationInFieldOrderWithNewline) {
  dtos::FloatingLicenseActivation a{
      "id-1", "fp", 60, true, 10, 20, 80, {{{"a&b", "<i>"}, {"k", "v"}}}};
  EXPECT_EQ(
      JsonMarshal(a),
      R"({"id":"id-1","fingerprint":"fp","leaseDuration":60,)"
      R"("offline":true,"createdAt":10,"updatedAt":20,"expiresAt":80,)"
      R"("metadata":[{"key":"a&b","value":"<i>"},{"key":"k","value":"v"}]})"
      "\n");
  a.Metadata.reset();
  a.Offline = false;
  a.CreatedAt = INT64_MIN;
  a.ExpiresAt = INT64_MAX;
  EXPECT_EQ(
      JsonMarshal(a),
      R"({"id":"id-1","fingerprint":"fp","leaseDuration":60,)"
      R"("offline":false,"createdAt":-9223372036854775808,"updatedAt":20,)"
      R"("expiresAt":9223372036854775807,"metadata":null})"
      "\n");
}

TEST(JsonMarshalTest, AdminViewsWithoutNewline) {
  dtos::FloatingLicense l{"i",   "10.0.0.1", "Linux", "6", "pc",        false,
                          "1.2", 1,          2,       3,   std::nullopt};
  const std::string one =
      R"({"id":"i","ip":"10.0.0.1","os":"Linux","osVersion":"6",)"
      R"("hostname":"pc","offline":false,"clientVersion":"1.2",)"
      R"("createdAt":1,"updatedAt":2,"expiresAt":3,"metadata":null})";
  EXPECT_EQ(ToJson(l), one);
  EXPECT_EQ(ToJson(std::vector<dtos::FloatingLicense>{}), "[]");
  EXPECT_EQ(ToJson(std::vector<dtos::FloatingLicense>{l, l}),
            "[" + one + "," + one + "]");
  l.Metadata = std::vector<dtos::Metadata>{};  // present but empty: an array
  EXPECT_NE(ToJson(l).find(R"("metadata":[]})"), std::string::npos);
}

TEST(JsonMarshalTest, EveryByteRoundTrips) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "äπ€😀";
  dtos::FloatingLicense l;
  l.Hostname = all;
  l.Metadata = std::vector<dtos::Metadata>{{all, all}};
  boost::json::value v = boost::json::parse(ToJson(l));
  EXPECT_EQ(v.at("hostname").as_string(), all);
  EXPECT_EQ(v.at("metadata").at(0).at("key").as_string(), all);
  EXPECT_EQ(v.at("metadata").at(0).at("value").as_string(), all);
}

}  // namespace
}  // namespace corvane::lease_json
