// Fuzz target: the lease request decoder, DecodeFloatingLicenseRequest, on
// any body. Input: the request body.
//
// Checks: the decoder accepts exactly the bodies its contract accepts (one
// JSON object whose known members, in any ASCII letter case, have their
// type or are null, and stay within the request bounds), judged here on
// Boost.JSON's own tree; and a field whose name occurs once holds that
// member's value.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/ascii.h"
#include "fuzz_check.h"
#include "request_models/floating_license.h"

namespace {

namespace json = boost::json;
using corvane::request_models::FloatingLicense;

enum class Kind { kText, kFlag, kNumber, kMetadata };

// Each name is stored in lower case because FieldNamed lowers the member's name and then compares
// exactly; an entry with a capital would never match.
struct Field {
  std::string_view name;
  Kind kind;
};
constexpr Field kFields[] = {
    {"os", Kind::kText},          {"osversion", Kind::kText},
    {"userhash", Kind::kText},    {"hostname", Kind::kText},
    {"fingerprint", Kind::kText}, {"leaseduration", Kind::kNumber},
    {"offline", Kind::kFlag},     {"clientversion", Kind::kText},
    {"metadata", Kind::kMetadata}};

// Returns nullptr for a name outside the table; callers skip such a member, so its value has no
// bearing on the verdict.
const Field* FieldNamed(std::string_view name) {
  const std::string lower = corvane::ascii::ToLower(name);
  for (const Field& f : kFields) {
    if (f.name == lower) return &f;
  }
  return nullptr;
}

using corvane::request_models::kMaxMetadataBytes;
using corvane::request_models::kMaxMetadataEntries;
using corvane::request_models::kMaxTextBytes;

// Null fits like a string, and the limit is inclusive, counted in bytes of the decoded string
// rather than of its escaped form.
bool TextFits(const json::value& v) {
  return v.is_null() ||
         (v.is_string() && v.get_string().size() <= kMaxTextBytes);
}

// Adds the entry's decoded key and value sizes (the last member of each
// name counts) to *bytes.
bool EntryFits(const json::value& v, size_t* bytes) {
  if (!v.is_object()) return false;
  size_t key = 0, value = 0;
  for (const auto& m : v.get_object()) {
    const std::string name = corvane::ascii::ToLower(m.key());
    // Other members of an entry may hold anything and add nothing to the total.
    if (name != "key" && name != "value") continue;
    if (!TextFits(m.value())) return false;
    // Assigning rather than adding lets a later spelling replace an earlier one:
    // {"key":"abc","KEY":"de"} counts 2 bytes, not 5. The type and length test above still applies
    // to both, and a later null sets the size back to 0.
    const size_t size =
        m.value().is_string() ? m.value().get_string().size() : 0;
    (name == "key" ? key : value) = size;
  }
  *bytes += key + value;
  return true;
}

bool Fits(Kind kind, const json::value& v) {
  if (v.is_null()) return true;
  switch (kind) {
    case Kind::kText:
      return TextFits(v);
    case Kind::kFlag:
      return v.is_bool();
    case Kind::kNumber:
      // Boost.JSON keeps a number as int64 only when it is written as an integer in that range: 5
      // fits, while 5.0 (a double) and 9223372036854775808 (a uint64) do not.
      return v.is_int64();
    case Kind::kMetadata: {
      if (!v.is_array() || v.get_array().size() > kMaxMetadataEntries) {
        return false;
      }
      // One total runs over the whole array, so entries that each fit can still exceed the limit
      // together. A null element fails in EntryFits, although null in place of the array fits.
      size_t bytes = 0;
      for (const json::value& e : v.get_array()) {
        if (!EntryFits(e, &bytes)) return false;
      }
      return bytes <= kMaxMetadataBytes;
    }
  }
  return false;
}

// The decoded text of a field named once, against its member.
void CheckText(const FloatingLicense& r, std::string_view name,
               const json::value& v) {
  // Relies on the body having been accepted, so that v is either null, which decodes to empty
  // text, or a string.
  const std::string want = v.is_null() ? "" : std::string(v.get_string());
  const std::string lower = corvane::ascii::ToLower(name);
  // A new kText entry in kFields needs a branch here too; without one, got stays null and the
  // check fails.
  const std::string* got = lower == "os"              ? &r.Os
                           : lower == "osversion"     ? &r.OsVersion
                           : lower == "userhash"      ? &r.UserHash
                           : lower == "hostname"      ? &r.Hostname
                           : lower == "fingerprint"   ? &r.Fingerprint
                           : lower == "clientversion" ? &r.ClientVersion
                                                      : nullptr;
  FUZZ_CHECK(got && *got == want, "a text member is decoded as sent");
}

void CheckValues(const FloatingLicense& r, const json::object& o) {
  for (const auto& m : o) {
    const Field* f = FieldNamed(m.key());
    if (f == nullptr) continue;
    // Names are counted without regard to case, so {"os":"a","OS":"b"} gives 2 and neither value
    // is compared.
    int occurrences = 0;
    for (const auto& other : o)
      occurrences += corvane::ascii::ToLower(other.key()) == f->name;
    if (occurrences != 1) continue;
    const json::value& v = m.value();
    if (f->kind == Kind::kText) CheckText(r, m.key(), v);
    if (f->kind == Kind::kFlag) {
      FUZZ_CHECK(r.Offline == (v.is_bool() && v.get_bool()), "offline");
    }
    if (f->kind == Kind::kNumber) {
      FUZZ_CHECK(r.LeaseDuration == (v.is_int64() ? v.get_int64() : 0),
                 "leaseDuration");
    }
    if (f->kind == Kind::kMetadata) {
      // Null means no entries; only the number of entries is compared, not their keys and values.
      const size_t n = v.is_array() ? v.get_array().size() : 0;
      FUZZ_CHECK(r.Metadata.size() == n, "one metadata entry per element");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto decoded = corvane::request_models::DecodeFloatingLicenseRequest(body);

  boost::system::error_code ec;
  // With ec passed, a syntax error, or an empty body, is reported there instead of thrown.
  const json::value tree = json::parse(body, ec);
  bool acceptable = !ec && tree.is_object();
  if (acceptable) {
    for (const auto& m : tree.get_object()) {
      const Field* f = FieldNamed(m.key());
      if (f && !Fits(f->kind, m.value())) acceptable = false;
    }
  }
  // This comes before CheckValues because agreement here means that a decoded request has an
  // object as its tree, which get_object below needs.
  FUZZ_CHECK(decoded.ok() == acceptable, "accepts exactly what fits");
  if (decoded.ok()) CheckValues(*decoded, tree.get_object());
  return 0;
}
