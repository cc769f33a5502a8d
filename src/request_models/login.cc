// Decoding of the sign-in body. Boost.JSON is used with error codes; its
// remaining exceptions (allocation) are caught here.
#include "request_models/login.h"

#include <boost/json.hpp>
#include <exception>

#include "common/ascii.h"

namespace corvane::request_models {
namespace {

bool IsJsonContentType(std::string_view content_type) {
  // Without a ";" find returns npos and substr takes the whole text. Cutting here first means a
  // parameter such as "format=json" cannot satisfy the suffix test.
  std::string_view media = content_type.substr(0, content_type.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) {
    media.remove_suffix(1);
  }
  constexpr std::string_view kSuffix = "json";
  // The size test must come first: for a shorter text the subtraction below would wrap and substr
  // would throw, outside the try block of DecodeLoginBody.
  return media.size() >= kSuffix.size() &&
         ascii::EqualsIgnoreCase(media.substr(media.size() - kSuffix.size()),
                                 kSuffix);
}

// Copies the string `value` into `field`; false when it is not a string.
bool Assign(const boost::json::value& value, std::string& field) {
  if (!value.is_string()) return false;
  // Copying by length keeps NUL characters inside the text, and assign replaces what an earlier
  // matching key left.
  field.assign(value.get_string().data(), value.get_string().size());
  return true;
}

Result<Login> DecodeObject(const boost::json::object& object) {
  Login login;
  for (const auto& member : object) {
    const std::string_view key(member.key().data(), member.key().size());
    std::string* field =
        ascii::EqualsIgnoreCase(key, "username")   ? &login.Username
        : ascii::EqualsIgnoreCase(key, "password") ? &login.Password
                                                   : nullptr;
    // An unknown key leaves field null and skips the type check, so its value may be of any JSON
    // type.
    if (field != nullptr && !Assign(member.value(), *field)) {
      return Error{"\"" + std::string(key) + "\" is not a string"};
    }
  }
  return login;
}

}  // namespace

Result<Login> DecodeLoginBody(std::string_view content_type,
                              std::string_view body) {
  if (!IsJsonContentType(content_type)) {
    return Error{"unsupported content type"};
  }
  if (body.empty()) return Error{"empty body"};
  try {
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(body, ec);
    if (ec) return Error{"malformed JSON: " + ec.message()};
    // Must precede as_object, which reports a value of another kind by throwing instead of with
    // this message.
    if (!value.is_object()) return Error{"the body is not a JSON object"};
    return DecodeObject(value.as_object());
  } catch (const std::exception& e) {
    return Error{std::string("cannot read the body: ") + e.what()};
  }
}

}  // namespace corvane::request_models
