// Strict decoding of the lease request over a Boost.JSON value tree. Boost
// checks the syntax and UTF-8; this file checks the types member by member.
#include "request_models/floating_license.h"

#include <array>
#include <boost/json.hpp>
#include <exception>

#include "common/ascii.h"

namespace corvane::request_models {
namespace {

namespace json = boost::json;

// Each Read sets *out from v, null giving the zero value; false on a value
// of another JSON type.
bool Read(const json::value& v, std::string* out) {
  if (v.is_null()) {
    out->clear();
  } else if (const json::string* s = v.if_string()) {
    out->assign(s->data(), s->size());
  } else {
    return false;
  }
  return true;
}

bool Read(const json::value& v, bool* out) {
  if (v.is_null()) {
    *out = false;
  } else if (const bool* b = v.if_bool()) {
    *out = *b;
  } else {
    return false;
  }
  return true;
}

// Only integer literals within int64: Boost gives anything with a fraction
// or an exponent, or beyond the range, as uint64 or double.
bool Read(const json::value& v, int64_t* out) {
  if (v.is_null()) {
    *out = 0;
  } else if (const int64_t* i = v.if_int64()) {
    *out = *i;
  } else {
    return false;
  }
  return true;
}

bool Read(const json::value& v, Metadata* out) {
  const json::object* o = v.if_object();
  if (o == nullptr) return false;
  for (const json::key_value_pair& m : *o) {
    if (ascii::EqualsIgnoreCase(m.key(), "key")) {
      if (!Read(m.value(), &out->Key)) return false;
    } else if (ascii::EqualsIgnoreCase(m.key(), "value")) {
      if (!Read(m.value(), &out->Value)) return false;
    }
  }
  return true;
}

bool Read(const json::value& v, std::vector<Metadata>* out) {
  out->clear();
  if (v.is_null()) return true;
  const json::array* a = v.if_array();
  if (a == nullptr) return false;
  out->resize(a->size());
  for (size_t i = 0; i < a->size(); ++i) {
    if (!Read((*a)[i], &(*out)[i])) return false;
  }
  return true;
}

// Decodes one member into its field; unknown names are accepted and ignored.
bool ReadMember(std::string_view name, const json::value& v,
                FloatingLicense* r) {
  auto is = [name](std::string_view field) {
    return ascii::EqualsIgnoreCase(name, field);
  };
  if (is("os")) return Read(v, &r->Os);
  if (is("osVersion")) return Read(v, &r->OsVersion);
  if (is("userHash")) return Read(v, &r->UserHash);
  if (is("hostname")) return Read(v, &r->Hostname);
  if (is("fingerprint")) return Read(v, &r->Fingerprint);
  if (is("leaseDuration")) return Read(v, &r->LeaseDuration);
  if (is("offline")) return Read(v, &r->Offline);
  if (is("clientVersion")) return Read(v, &r->ClientVersion);
  if (is("metadata")) return Read(v, &r->Metadata);
  return true;
}

Result<FloatingLicense> Decode(std::string_view body) {
  // A small body parses without touching the heap for the tree.
  std::array<unsigned char, 4096> scratch;
  json::monotonic_resource arena(scratch.data(), scratch.size());
  json::error_code ec;
  json::value v =
      json::parse(json::string_view(body.data(), body.size()), ec, &arena);
  if (ec) return Error{"request body is not JSON: " + ec.message()};
  const json::object* o = v.if_object();
  if (o == nullptr) return Error{"request body is not a JSON object"};
  FloatingLicense r;
  for (const json::key_value_pair& m : *o) {
    std::string_view name(m.key().data(), m.key().size());
    if (!ReadMember(name, m.value(), &r)) {
      return Error{"a request member has the wrong type"};
    }
  }
  return r;
}

}  // namespace

Result<FloatingLicense> DecodeFloatingLicenseRequest(std::string_view body) {
  try {
    return Decode(body);
  } catch (const std::exception& e) {  // only allocation failures remain
    return Error{std::string("request body could not be decoded: ") + e.what()};
  }
}

}  // namespace corvane::request_models
