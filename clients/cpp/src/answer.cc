// Writing the lease request and reading the answers; Boost.JSON's exceptions
// stop here.
#include "answer.h"

#include <boost/json.hpp>

namespace corvane::client_lib {
namespace {

namespace json = boost::json;

// Builds the JSON bodies of take and renew requests and turns answer bodies back into structs.
// Both writers start from the same identity members. Both readers parse through AsObject, so a
// body that is malformed or not an object becomes an Error or an empty ErrorBody, not an
// exception.
void PutIdentity(json::object& o, const Identity& identity) {
  o["hostname"] = identity.hostname;
  o["os"] = identity.os;
  o["osVersion"] = identity.os_version;
  o["userHash"] = identity.user_hash;
  o["clientVersion"] = identity.client_version;
}

// The result points into `holder`, which must stay alive and unchanged while members are read.
// Null covers a parse failure as well as valid JSON of another kind, such as an array.
const json::object* AsObject(std::string_view body, json::value& holder) {
  boost::system::error_code ec;
  holder = json::parse(body, ec);
  if (ec) return nullptr;
  return holder.if_object();
}

std::string TextMember(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  if (v == nullptr || !v->is_string()) return "";
  return std::string(v->get_string());
}

}  // namespace

std::string TakeBody(const Identity& identity, const TakeParams& params) {
  json::object o;
  PutIdentity(o, identity);
  o["offline"] = params.offline;
  if (params.offline) {
    o["fingerprint"] = params.fingerprint;
    o["leaseDuration"] = params.duration_seconds;
  }
  if (params.seats > 0) o["seats"] = params.seats;
  json::array metadata;
  for (const auto& [key, value] : params.metadata) {
    metadata.push_back(json::object{{"key", key}, {"value", value}});
  }
  // Sent even with no pairs, as an empty array.
  o["metadata"] = std::move(metadata);
  return json::serialize(o);
}

std::string RenewBody(const Identity& identity) {
  json::object o;
  PutIdentity(o, identity);
  return json::serialize(o);
}

Result<LeaseAnswer> ParseLeaseAnswer(std::string_view body) {
  json::value holder;
  const json::object* o = AsObject(body, holder);
  if (o == nullptr) return Error{"the lease answer is not a JSON object"};
  LeaseAnswer answer;
  answer.id = TextMember(*o, "id");
  if (answer.id.empty()) return Error{"the lease answer has no id"};
  const json::value* updated = o->if_contains("updatedAt");
  const json::value* expires = o->if_contains("expiresAt");
  // The check is strict about the number's kind: 1e3 parses as a double and is refused.
  if (updated == nullptr || !updated->is_int64() || expires == nullptr ||
      !expires->is_int64()) {
    return Error{"the lease answer has no integer updatedAt and expiresAt"};
  }
  answer.updated_at = updated->get_int64();
  answer.expires_at = expires->get_int64();
  // Equal times pass, as a lease of zero length.
  if (answer.expires_at < answer.updated_at) {
    return Error{"the lease answer expires before it was updated"};
  }
  return answer;
}

ErrorBody ParseErrorBody(std::string_view body) {
  json::value holder;
  const json::object* o = AsObject(body, holder);
  if (o == nullptr) return {};
  ErrorBody e{TextMember(*o, "code"), TextMember(*o, "message")};
  // The fallback needs both to be empty: a body with only a code keeps its empty message.
  if (e.code.empty() && e.message.empty()) e.message = TextMember(*o, "status");
  return e;
}

}  // namespace corvane::client_lib
