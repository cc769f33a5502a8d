/*
 * Runs DecodeLoginBody over two tables, one of bodies that must decode and one that must be
 * refused. Each row pairs a content type with a body, so a row isolates one reason: the refused
 * types come with otherwise usable bodies, and the bad JSON comes with kJson.
 */
#include "request_models/login.h"

#include <gtest/gtest.h>

namespace corvane::request_models {
namespace {

constexpr std::string_view kJson = "application/json";

TEST(DecodeLoginBody, ReadsJsonWithCaseInsensitiveKeys) {
  struct Case {
    std::string_view content_type, body, username, password;
  };
  // A key absent from the body is expected as an empty field, as in the row with two spellings of
  // "username" and no password.
  const Case cases[] = {
      {kJson, R"({"username":"admin","password":"pw"})", "admin", "pw"},
      {kJson, R"({"userName":"admin","PassWord":"pw"})", "admin", "pw"},
      {kJson, R"({"username":"a","USERNAME":"b"})", "b", ""},  // last wins
      {kJson, R"({"other":[1,{}],"username":"admin"})", "admin", ""},
      {kJson, R"({})", "", ""},
      {kJson, " {\"password\":\"p\\u00e9\"} \n", "", "p\xc3\xa9"},
      {"application/json; charset=utf-8", R"({"username":"a"})", "a", ""},
      {"application/json ;charset=utf-8", R"({"username":"a"})", "a", ""},
      {"Application/JSON", R"({"username":"a"})", "a", ""},
      {"application/vnd.api+json", R"({"username":"a"})", "a", ""},
  };
  for (const Case& c : cases) {
    Result<Login> login = DecodeLoginBody(c.content_type, c.body);
    // Stops at the first failed decode, since the lines below read through login.
    ASSERT_TRUE(login) << c.content_type << " " << c.body;
    EXPECT_EQ(login->Username, c.username) << c.body;
    EXPECT_EQ(login->Password, c.password) << c.body;
  }
}

TEST(DecodeLoginBody, RefusesWhatCannotBeARecord) {
  struct Case {
    std::string_view content_type, body;
  };
  // "application/jsonx" contains "json" but does not end in it, and "text/plain; format=json" ends
  // in it only after the ";". The blank body passes the check for emptiness and is refused by the
  // parser instead.
  const Case cases[] = {
      {"text/plain", R"({"username":"a"})"},
      {"", R"({"username":"a"})"},
      {"application/x-www-form-urlencoded", "username=a&password=b"},
      {"application/jsonx", R"({"username":"a"})"},
      {"text/plain; format=json", R"({"username":"a"})"},
      {kJson, ""},
      {kJson, "   "},
      {kJson, "{"},
      {kJson, R"({"username":"a"} x)"},
      {kJson, "[]"},
      {kJson, "null"},
      {kJson, R"("admin")"},
      {kJson, R"({"username":1})"},
      {kJson, R"({"Password":null})"},
      {kJson, R"({"username":["a"]})"},
      {kJson, "{\"username\":\"\xff\"}"},  // not UTF-8
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(DecodeLoginBody(c.content_type, c.body))
        << c.content_type << " " << c.body;
  }
}

}  // namespace
}  // namespace corvane::request_models
