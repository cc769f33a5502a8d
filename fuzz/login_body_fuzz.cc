// Fuzz target: the sign-in body decoder, DecodeLoginBody. Input: the
// Content-Type value, a line feed, then the body (no line feed: all of it
// is the body, under "application/json").
//
// Checks: the decoder accepts exactly what its contract accepts (a media
// type ending in "json", a body that is one JSON object whose "username"
// and "password" members, in any ASCII letter case, are strings), and a
// name given once is decoded as sent.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/ascii.h"
#include "fuzz_check.h"
#include "request_models/login.h"

namespace {

namespace json = boost::json;

bool JsonMediaType(std::string_view content_type) {
  std::string media =
      corvane::ascii::ToLower(content_type.substr(0, content_type.find(';')));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) {
    media.pop_back();
  }
  return media.ends_with("json");
}

// The one member of that name, in any case; nullptr when there are none or
// several.
const json::value* OnlyMember(const json::object& o, std::string_view name) {
  const json::value* found = nullptr;
  int count = 0;
  for (const auto& m : o) {
    if (corvane::ascii::ToLower(m.key()) == name) {
      found = &m.value();
      ++count;
    }
  }
  return count == 1 ? found : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view content_type = "application/json";
  std::string_view body = input;
  if (size_t nl = input.find('\n'); nl != std::string_view::npos) {
    content_type = input.substr(0, nl);
    body = input.substr(nl + 1);
  }
  auto login = corvane::request_models::DecodeLoginBody(content_type, body);

  boost::system::error_code ec;
  const json::value tree = body.empty() ? json::value() : json::parse(body, ec);
  bool acceptable =
      JsonMediaType(content_type) && !body.empty() && !ec && tree.is_object();
  if (acceptable) {
    for (const auto& m : tree.get_object()) {
      const std::string key = corvane::ascii::ToLower(m.key());
      if ((key == "username" || key == "password") && !m.value().is_string()) {
        acceptable = false;
      }
    }
  }
  FUZZ_CHECK(login.ok() == acceptable, "accepts exactly what fits");
  if (!login.ok()) return 0;
  const json::object& o = tree.get_object();
  if (const json::value* v = OnlyMember(o, "username")) {
    FUZZ_CHECK(login->Username == std::string_view(v->get_string()), "name");
  }
  if (const json::value* v = OnlyMember(o, "password")) {
    FUZZ_CHECK(login->Password == std::string_view(v->get_string()), "secret");
  }
  return 0;
}
