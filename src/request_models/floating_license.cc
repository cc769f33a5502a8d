// Strict decoding of the lease request, streamed through Boost.JSON's event
// parser: Boost checks the syntax and UTF-8; this file checks the types member
// by member and the size bounds as the bytes arrive. Nothing is built beyond
// the bounds, so a 4 MiB body of empty metadata entries costs no more than a
// small one (as a value tree it held 1.4 million of them).
#include "request_models/floating_license.h"

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <unordered_map>

#include "common/ascii.h"

namespace corvane::request_models {
namespace {

namespace json = boost::json;

// What the next value is read as.
enum class Want {
  kDocument,  // the body: an object
  kIgnore,    // the value of an unknown member: anything
  kText,
  kFlag,
  kNumber,
  kMetadata,
  kEntry,  // an element of "metadata": an object
};

template <typename Record>
struct Field {
  std::string_view name;
  Want want;
  std::string Record::*text = nullptr;
};

constexpr Field<FloatingLicense> kRequestFields[] = {
    {"os", Want::kText, &FloatingLicense::Os},
    {"osVersion", Want::kText, &FloatingLicense::OsVersion},
    {"userHash", Want::kText, &FloatingLicense::UserHash},
    {"hostname", Want::kText, &FloatingLicense::Hostname},
    {"fingerprint", Want::kText, &FloatingLicense::Fingerprint},
    {"leaseDuration", Want::kNumber},
    {"offline", Want::kFlag},
    {"clientVersion", Want::kText, &FloatingLicense::ClientVersion},
    {"metadata", Want::kMetadata},
};
constexpr Field<Metadata> kEntryFields[] = {
    {"key", Want::kText, &Metadata::Key},
    {"value", Want::kText, &Metadata::Value},
};
constexpr size_t kMaxFields = std::size(kRequestFields);
constexpr size_t kNoField = std::numeric_limits<size_t>::max();
// Longer than every field name.
constexpr size_t kMaxNameBytes = 16;

// The field that `name` names without regard to ASCII letter case, and which
// of its letters are upper-case: two names of one field with the same
// pattern are the same bytes, since every field name is letters only.
template <typename Record, size_t N>
size_t FindField(const Field<Record> (&fields)[N], std::string_view name,
                 uint32_t* casing) {
  for (size_t i = 0; i < N; ++i) {
    if (!ascii::EqualsIgnoreCase(name, fields[i].name)) continue;
    *casing = 0;
    for (size_t j = 0; j < name.size(); ++j) {
      if (name[j] >= 'A' && name[j] <= 'Z') *casing |= 1u << j;
    }
    return i;
  }
  return kNoField;
}

// A JSON value tree keeps one member per exact name: the last value, in the
// place of the first. Reading as a stream, the same outcome is kept by hand:
// of the names of one field (in any letter case), the one first seen most
// recently holds the field's value, and every exact name's last value must
// fit. Only names that lost the field go to the map; few bodies have any.
class ExactNames {
 public:
  ExactNames() { Clear(); }

  void Clear() {
    holder_.fill(kNone);
    others_.clear();
    unfit_ = 0;
  }

  // Starts a member; true when its value is the one the field takes.
  bool Begin(size_t field, uint32_t casing) {
    field_ = field;
    code_ = static_cast<uint32_t>(field) << 16 | casing;
    at_holder_ = true;
    if (holder_[field] == code_) return true;
    if (holder_[field] != kNone) {
      if (others_.contains(code_)) return at_holder_ = false;
      others_.emplace(holder_[field], holder_fits_[field]);
    }
    holder_[field] = code_;
    holder_fits_[field] = true;
    return true;
  }

  // Ends the member begun last.
  void End(bool fits) {
    bool& verdict = at_holder_ ? holder_fits_[field_] : others_[code_];
    if (verdict != fits) unfit_ += fits ? -1 : 1;
    verdict = fits;
  }

  bool AllFit() const { return unfit_ == 0; }

 private:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  std::array<uint32_t, kMaxFields> holder_;
  std::array<bool, kMaxFields> holder_fits_{};
  std::unordered_map<uint32_t, bool> others_;  // name → its value fits
  int unfit_ = 0;
  size_t field_ = 0;
  uint32_t code_ = 0;
  bool at_holder_ = true;
};

// The member of an object whose value comes next.
struct Member {
  Want want = Want::kIgnore;
  bool counts = false;  // its value is the one the field takes
  std::string* text = nullptr;
};

// The parser's handler: decodes the members it knows, skips the others and
// judges each value. Frames: the body, its "metadata" array, an entry; any
// other container is skipped by counting its brackets.
class RequestReader {
 public:
  static constexpr size_t max_array_size = -1;
  static constexpr size_t max_object_size = -1;
  static constexpr size_t max_string_size = -1;
  static constexpr size_t max_key_size = -1;

  FloatingLicense& result() { return r_; }
  // Why the body was refused, when the reader refused it.
  const char* refusal() const { return refusal_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code& ec);
  bool on_object_end(size_t, json::error_code& ec) { return EndContainer(ec); }
  bool on_array_begin(json::error_code& ec);
  bool on_array_end(size_t, json::error_code& ec) { return EndContainer(ec); }
  bool on_key_part(json::string_view s, size_t n, json::error_code&) {
    AddToName(s, n);
    return true;
  }
  bool on_key(json::string_view s, size_t n, json::error_code&) {
    AddToName(s, n);
    BeginMember();
    return true;
  }
  bool on_string_part(json::string_view s, size_t n, json::error_code& ec) {
    return Text(s, n, false, ec);
  }
  bool on_string(json::string_view s, size_t n, json::error_code& ec) {
    return Text(s, n, true, ec);
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(int64_t i, json::string_view, json::error_code& ec) {
    return Scalar(Want::kNumber, ec, [&] { r_.LeaseDuration = i; });
  }
  // Beyond int64, or with a fraction or an exponent: fits no field.
  bool on_uint64(uint64_t, json::string_view, json::error_code& ec) {
    return Scalar(Want::kIgnore, ec, [] {});
  }
  bool on_double(double, json::string_view, json::error_code& ec) {
    return Scalar(Want::kIgnore, ec, [] {});
  }
  bool on_bool(bool b, json::error_code& ec) {
    return Scalar(Want::kFlag, ec, [&] { r_.Offline = b; });
  }
  // Null fits every field and leaves it at its zero value.
  bool on_null(json::error_code& ec) {
    return Scalar(Next(), ec, [&] { Clear(); });
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  enum class Frame { kBody, kMetadata, kEntry };

  Want Next() const;
  Member& Current() {
    return frames_[depth_ - 1] == Frame::kEntry ? entry_member_ : body_member_;
  }
  ExactNames& CurrentNames() {
    return frames_[depth_ - 1] == Frame::kEntry ? entry_names_ : body_names_;
  }
  void AddToName(json::string_view s, size_t n);
  void BeginMember();
  bool Text(json::string_view s, size_t n, bool last, json::error_code& ec);
  template <typename Store>
  bool Scalar(Want type, json::error_code& ec, Store store);
  void Clear();
  void Completed(bool fits);
  void Skip(size_t open, bool fits) {
    skip_ = open;
    skip_fits_ = fits;
  }
  void Abandon(size_t open);
  void BeginMetadata();
  void BeginEntry();
  void EndEntry();
  bool EndContainer(json::error_code& ec);
  bool Refuse(json::error_code& ec, const char* why) {
    refusal_ = why;
    ec = json::error::syntax;  // stops the parser; refusal_ says why
    return false;
  }

  FloatingLicense r_;
  std::array<Frame, 3> frames_{};
  size_t depth_ = 0;
  size_t skip_ = 0;  // containers open in a value being skipped
  bool skip_fits_ = true;
  std::array<char, kMaxNameBytes> name_{};
  size_t name_size_ = 0;
  Member body_member_;
  Member entry_member_;
  ExactNames body_names_;
  ExactNames entry_names_;
  bool store_metadata_ = false;  // this "metadata" value is the one that counts
  size_t entries_ = 0;
  size_t metadata_bytes_ = 0;
  Metadata entry_;
  const char* refusal_ = nullptr;
};

Want RequestReader::Next() const {
  if (depth_ == 0) return Want::kDocument;
  switch (frames_[depth_ - 1]) {
    case Frame::kBody:
      return body_member_.want;
    case Frame::kMetadata:
      return Want::kEntry;
    case Frame::kEntry:
      return entry_member_.want;
  }
  return Want::kIgnore;
}

void RequestReader::AddToName(json::string_view s, size_t n) {
  if (skip_ > 0) return;
  if (n <= name_.size())
    std::memcpy(name_.data() + n - s.size(), s.data(), s.size());
  name_size_ = n;
}

void RequestReader::BeginMember() {
  if (skip_ > 0) return;
  std::string_view name;
  if (name_size_ <= name_.size()) name = {name_.data(), name_size_};
  uint32_t casing = 0;
  Member& m = Current();
  m = {};
  if (frames_[depth_ - 1] == Frame::kEntry) {
    size_t f = FindField(kEntryFields, name, &casing);
    if (f == kNoField) return;
    m = {kEntryFields[f].want, entry_names_.Begin(f, casing),
         &(entry_.*kEntryFields[f].text)};
    return;
  }
  size_t f = FindField(kRequestFields, name, &casing);
  if (f == kNoField) return;
  const Field<FloatingLicense>& field = kRequestFields[f];
  m = {field.want, body_names_.Begin(f, casing),
       field.text ? &(r_.*field.text) : nullptr};
}

bool RequestReader::Text(json::string_view s, size_t n, bool last,
                         json::error_code& ec) {
  if (skip_ > 0) return true;
  const Want want = Next();
  const bool fits = n <= kMaxTextBytes;
  if (want == Want::kText && fits && Current().counts) {
    std::string& text = *Current().text;
    if (n == s.size()) text.clear();  // the first part
    text.append(s.data(), s.size());
  }
  if (!last) return true;
  if (want == Want::kDocument) {
    return Refuse(ec, "request body is not a JSON object");
  }
  if (want == Want::kEntry) {
    Abandon(0);
  } else {
    Completed(want == Want::kIgnore || (want == Want::kText && fits));
  }
  return true;
}

template <typename Store>
bool RequestReader::Scalar(Want type, json::error_code& ec, Store store) {
  if (skip_ > 0) return true;
  const Want want = Next();
  if (want == Want::kDocument) {
    return Refuse(ec, "request body is not a JSON object");
  }
  if (want == Want::kEntry) {
    Abandon(0);
    return true;
  }
  const bool fits = want == Want::kIgnore || want == type;
  if (fits && want != Want::kIgnore && Current().counts) store();
  Completed(fits);
  return true;
}

void RequestReader::Clear() {
  const Member& m = Current();
  if (m.text != nullptr) m.text->clear();
  if (m.want == Want::kFlag) r_.Offline = false;
  if (m.want == Want::kNumber) r_.LeaseDuration = 0;
  if (m.want == Want::kMetadata) r_.Metadata.clear();
}

// A member's value has ended; the metadata array has no members and its
// elements end through EndEntry or Abandon.
void RequestReader::Completed(bool fits) {
  if (Current().want != Want::kIgnore) CurrentNames().End(fits);
}

// The "metadata" value being read does not fit: the rest of it, `open`
// containers of the current element and the array itself, is skipped.
void RequestReader::Abandon(size_t open) {
  --depth_;
  Skip(open + 1, false);
}

void RequestReader::BeginMetadata() {
  frames_[depth_++] = Frame::kMetadata;
  store_metadata_ = body_member_.counts;
  if (store_metadata_) r_.Metadata.clear();
  entries_ = 0;
  metadata_bytes_ = 0;
}

void RequestReader::BeginEntry() {
  if (entries_ == kMaxMetadataEntries) {
    Abandon(1);
    return;
  }
  ++entries_;
  entry_ = {};
  entry_names_.Clear();
  frames_[depth_++] = Frame::kEntry;
}

void RequestReader::EndEntry() {
  metadata_bytes_ += entry_.Key.size() + entry_.Value.size();
  if (!entry_names_.AllFit() || metadata_bytes_ > kMaxMetadataBytes) {
    Abandon(0);
  } else if (store_metadata_) {
    r_.Metadata.push_back(std::move(entry_));
  }
}

bool RequestReader::on_object_begin(json::error_code&) {
  if (skip_ > 0) {
    ++skip_;
    return true;
  }
  const Want want = Next();
  if (want == Want::kDocument) {
    frames_[depth_++] = Frame::kBody;
  } else if (want == Want::kEntry) {
    BeginEntry();
  } else {
    Skip(1, want == Want::kIgnore);
  }
  return true;
}

bool RequestReader::on_array_begin(json::error_code& ec) {
  if (skip_ > 0) {
    ++skip_;
    return true;
  }
  const Want want = Next();
  if (want == Want::kDocument) {
    return Refuse(ec, "request body is not a JSON object");
  }
  if (want == Want::kMetadata) {
    BeginMetadata();
  } else if (want == Want::kEntry) {
    Abandon(1);
  } else {
    Skip(1, want == Want::kIgnore);
  }
  return true;
}

bool RequestReader::EndContainer(json::error_code& ec) {
  if (skip_ > 0) {
    if (--skip_ == 0) Completed(skip_fits_);
    return true;
  }
  switch (frames_[--depth_]) {
    case Frame::kBody:
      if (!body_names_.AllFit()) {
        return Refuse(ec,
                      "a request member has the wrong type or is too large");
      }
      break;
    case Frame::kMetadata:
      Completed(true);  // every element fitted, or it was abandoned
      break;
    case Frame::kEntry:
      EndEntry();
      break;
  }
  return true;
}

Result<FloatingLicense> Decode(std::string_view body) {
  json::basic_parser<RequestReader> parser{json::parse_options{}};
  json::error_code ec;
  const size_t used = parser.write_some(false, body.data(), body.size(), ec);
  RequestReader& reader = parser.handler();
  if (reader.refusal() != nullptr) return Error{reader.refusal()};
  if (ec) return Error{"request body is not JSON: " + ec.message()};
  if (used < body.size()) return Error{"request body is not JSON: extra data"};
  return std::move(reader.result());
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
