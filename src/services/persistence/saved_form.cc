// Writer and streaming reader of the saved lease list. The reader is an
// event handler over Boost.JSON's incremental parser, so a million saved
// leases are decoded straight into records without a document tree.
#include "services/persistence/saved_form.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "common/ascii.h"
#include "common/json_text.h"
#include "models/seat_pool.h"

namespace corvane::persistence {
namespace {

using models::Metadata;
using JsonError = boost::json::error_code;

// The lease members in saved order; exactly one pointer is set, or none for
// "Metadata".
struct LeaseMember {
  std::string_view name;
  std::string FloatingLicense::*text = nullptr;
  bool FloatingLicense::*flag = nullptr;
  int64_t FloatingLicense::*number = nullptr;
};

constexpr LeaseMember kMembers[] = {
    {"Id", &FloatingLicense::Id},
    {"Ip", &FloatingLicense::Ip},
    {"Os", &FloatingLicense::Os},
    {"OsVersion", &FloatingLicense::OsVersion},
    {"UserHash", &FloatingLicense::UserHash},
    {"Hostname", &FloatingLicense::Hostname},
    {"Fingerprint", &FloatingLicense::Fingerprint},
    {"Offline", nullptr, &FloatingLicense::Offline},
    {"ClientVersion", &FloatingLicense::ClientVersion},
    {"CreatedAt", nullptr, nullptr, &FloatingLicense::CreatedAt},
    {"UpdatedAt", nullptr, nullptr, &FloatingLicense::UpdatedAt},
    {"ExpiresAt", nullptr, nullptr, &FloatingLicense::ExpiresAt},
    {"Metadata"},
    {"IsValid", nullptr, &FloatingLicense::IsValid},
    {"Pool", &FloatingLicense::Pool},
};
constexpr int kMemberCount = static_cast<int>(std::size(kMembers));
constexpr int kMetadataMember = 12;
// Written only while seat pools are listed, so that without them the file
// is exactly what it was before pools existed.
constexpr int kPoolMember = 14;
constexpr std::string_view kEntryMembers[] = {"Key", "Value"};
constexpr int kUnknown = -1;

void AppendNumber(int64_t n, std::string* out) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out->append(buf, end);
}

void AppendMetadata(const std::vector<Metadata>& entries, std::string* out) {
  if (entries.empty()) {
    out->append("null");
    return;
  }
  out->push_back('[');
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out->push_back(',');
    out->append("{\"Key\":");
    json_text::AppendString(*out, entries[i].Key);
    out->append(",\"Value\":");
    json_text::AppendString(*out, entries[i].Value);
    out->push_back('}');
  }
  out->push_back(']');
}

// Unicode case folding for the rare member name that is not ASCII (the
// Kelvin sign folds to "k", the long s to "s").
std::string CaseFold(std::string_view s) {
  utf8proc_uint8_t* folded = nullptr;
  utf8proc_ssize_t n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
      static_cast<utf8proc_ssize_t>(s.size()), &folded,
      static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD | UTF8PROC_STABLE));
  if (n < 0) return std::string(s);
  std::string out(reinterpret_cast<char*>(folded), static_cast<size_t>(n));
  std::free(folded);
  return out;
}

// Index of `key` among `names` without regard to case, trying `hint` (the
// member that follows the previous one in saved order) first.
template <typename NameOf>
int FindMember(std::string_view key, int count, int hint, NameOf name_of) {
  // The saved form spells names exactly; compare bytes before folding.
  if (hint < count &&
      (key == name_of(hint) || ascii::EqualsIgnoreCase(key, name_of(hint)))) {
    return hint;
  }
  std::string folded;
  if (!ascii::IsAscii(key)) {
    folded = CaseFold(key);
    key = folded;
  }
  for (int i = 0; i < count; ++i) {
    if (ascii::EqualsIgnoreCase(key, name_of(i))) return i;
  }
  return kUnknown;
}

// The parser's event handler: a small state machine over the nesting
// "top / list of leases / lease / metadata list / metadata entry", plus a
// depth counter that skips the value of an unknown member whole.
struct SavedFormHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  enum class At { kTop, kList, kLease, kEntries, kEntry, kDone };

  explicit SavedFormHandler(SavedFormReader::Sink s) : sink(std::move(s)) {}

  SavedFormReader::Sink sink;
  std::string failure;
  At at = At::kTop;
  int skipping = 0;       // nesting depth inside an unknown member's value
  int member = kUnknown;  // member whose value comes next
  int next_member = 0;    // the member expected after it, in saved order
  std::string key;
  FloatingLicense lease;
  Metadata entry;

  // Empties the record for the next object but keeps its strings' room:
  // a sink that only reads the record spares a million allocations.
  void ClearLease() {
    for (const LeaseMember& m : kMembers) {
      if (m.text) (lease.*m.text).clear();
      if (m.flag) lease.*m.flag = false;
      if (m.number) lease.*m.number = 0;
    }
    lease.Metadata.clear();
  }

  bool Fail(std::string why, JsonError& ec) {
    failure = std::move(why);
    ec = boost::json::error::syntax;
    return false;
  }
  bool InMember() const { return at == At::kLease || at == At::kEntry; }
  std::string MemberName() const {
    return std::string(at == At::kLease ? kMembers[member].name
                                        : kEntryMembers[member]);
  }
  bool WrongType(std::string_view expected, JsonError& ec) {
    return Fail(
        "member \"" + MemberName() + "\" is not " + std::string(expected), ec);
  }
  std::string_view Expected() const {
    if (at == At::kEntry) return "a string";
    const LeaseMember& m = kMembers[member];
    if (m.text) return "a string";
    if (m.flag) return "a boolean";
    if (m.number) return "a whole 64-bit number";
    return "an array or null";
  }
  // A scalar or container that is not what the member holds.
  bool Unexpected(JsonError& ec) {
    if (InMember()) return WrongType(Expected(), ec);
    if (at == At::kTop) return Fail("the text is not an array", ec);
    return Fail("an element is not an object", ec);
  }
  // A value of an unknown member is ignored; containers are skipped whole.
  bool IgnoringValue() const { return InMember() && member == kUnknown; }
  std::string* TextTarget() {
    if (at == At::kEntry) return member == 0 ? &entry.Key : &entry.Value;
    return kMembers[member].text ? &(lease.*kMembers[member].text) : nullptr;
  }

  bool on_document_begin(JsonError&) { return true; }
  bool on_document_end(JsonError&) { return true; }
  bool on_comment_part(boost::json::string_view, JsonError&) { return true; }
  bool on_comment(boost::json::string_view, JsonError&) { return true; }
  bool on_number_part(boost::json::string_view, JsonError&) { return true; }

  bool on_array_begin(JsonError& ec) {
    if (skipping > 0 || IgnoringValue()) {
      ++skipping;
    } else if (at == At::kTop) {
      at = At::kList;
    } else if (at == At::kLease && member == kMetadataMember) {
      lease.Metadata.clear();
      at = At::kEntries;
    } else {
      return Unexpected(ec);
    }
    return true;
  }
  bool on_array_end(std::size_t, JsonError&) {
    if (skipping > 0) return EndSkipped();
    if (at == At::kList) {
      at = At::kDone;
    } else if (at == At::kEntries) {
      at = At::kLease;
      member = kUnknown;
      next_member = kMetadataMember + 1;
    }
    return true;
  }
  bool on_object_begin(JsonError& ec) {
    if (skipping > 0 || IgnoringValue()) {
      ++skipping;
      return true;
    }
    if (at == At::kList) {
      ClearLease();
      at = At::kLease;
    } else if (at == At::kEntries) {
      entry = Metadata{};
      at = At::kEntry;
    } else {
      return Unexpected(ec);
    }
    member = kUnknown;
    next_member = 0;
    return true;
  }
  bool on_object_end(std::size_t, JsonError&) {
    if (skipping > 0) return EndSkipped();
    if (at == At::kLease) {
      // A pool that is not listed (or none) is the default pool: the
      // record says so as the table would.
      lease.Pool = models::PoolRecordName(models::PoolIndexOf(lease.Pool));
      sink(std::move(lease));
      at = At::kList;
    } else if (at == At::kEntry) {
      lease.Metadata.push_back(std::move(entry));
      at = At::kEntries;
    }
    return true;
  }
  bool EndSkipped() {
    if (--skipping == 0) member = kUnknown;
    return true;
  }

  bool on_key_part(boost::json::string_view s, std::size_t, JsonError&) {
    if (skipping == 0) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, JsonError&) {
    if (skipping > 0) return true;
    key.append(s.data(), s.size());
    if (at == At::kLease) {
      member = FindMember(key, kMemberCount, next_member,
                          [](int i) { return kMembers[i].name; });
    } else {
      member = FindMember(key, 2, next_member,
                          [](int i) { return kEntryMembers[i]; });
    }
    if (member != kUnknown) {
      next_member = member + 1;
      // A repeated member replaces the earlier value; strings arrive in parts.
      if (std::string* t = TextTarget()) t->clear();
    }
    key.clear();
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, JsonError& ec) {
    if (skipping > 0 || IgnoringValue()) return true;
    std::string* target = InMember() ? TextTarget() : nullptr;
    if (!target) return Unexpected(ec);
    target->append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t n, JsonError& ec) {
    if (!on_string_part(s, n, ec)) return false;
    return Done();
  }
  bool on_int64(int64_t i, boost::json::string_view, JsonError& ec) {
    if (skipping > 0 || IgnoringValue()) return Done();
    if (!InMember() || at == At::kEntry || !kMembers[member].number) {
      return Unexpected(ec);
    }
    lease.*kMembers[member].number = i;
    return Done();
  }
  bool on_uint64(uint64_t u, boost::json::string_view s, JsonError& ec) {
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return on_int64(static_cast<int64_t>(u), s, ec);
    }
    return on_double(0, s, ec);
  }
  bool on_double(double, boost::json::string_view, JsonError& ec) {
    if (skipping > 0 || IgnoringValue()) return Done();
    return Unexpected(ec);
  }
  bool on_bool(bool b, JsonError& ec) {
    if (skipping > 0 || IgnoringValue()) return Done();
    if (!InMember() || at == At::kEntry || !kMembers[member].flag) {
      return Unexpected(ec);
    }
    lease.*kMembers[member].flag = b;
    return Done();
  }
  // Null reads as "nothing here": the zero value of a member, no lease for
  // the whole text or an array element.
  bool on_null(JsonError&) {
    if (skipping > 0 || IgnoringValue()) return Done();
    if (at == At::kTop) at = At::kDone;
    if (!InMember()) return true;
    if (std::string* t = TextTarget()) {
      t->clear();
    } else if (kMembers[member].flag) {
      lease.*kMembers[member].flag = false;
    } else if (kMembers[member].number) {
      lease.*kMembers[member].number = 0;
    } else {
      lease.Metadata.clear();
    }
    return Done();
  }
  // A member's value is complete (scalars only; skipped containers end in
  // EndSkipped).
  bool Done() {
    if (skipping == 0) member = kUnknown;
    return true;
  }
};

// The bytes a written text holds as they are: printable ASCII but the
// quote and the backslash. Anything else (an escape, a control character,
// UTF-8 that needs checking) is the general reader's.
constexpr std::array<bool, 256> MakePlain() {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}
constexpr std::array<bool, 256> kPlain = MakePlain();

// Where each member's text goes among the packed texts, or -1.
constexpr int PackedSlot(std::string FloatingLicense::*text) {
  for (size_t i = 0; i < std::size(repository::kPackedTexts); ++i) {
    if (repository::kPackedTexts[i] == text) return static_cast<int>(i);
  }
  return -1;
}

// A cursor over the writer's form; every step fails on the first byte that
// is not the writer's, and notes when the text ended first.
class WrittenCursor {
 public:
  WrittenCursor(std::string_view text, size_t pos) : t_(text), p_(pos) {}
  size_t pos() const { return p_; }
  bool cut() const { return cut_; }

  bool Literal(std::string_view s) {
    const size_t n = std::min(s.size(), t_.size() - p_);
    if (t_.compare(p_, n, s.substr(0, n)) != 0) return false;
    if (n < s.size()) return Cut();
    p_ += n;
    return true;
  }
  bool String(std::string_view* out) {
    if (!Literal("\"")) return false;
    const size_t from = p_;
    while (p_ < t_.size() && kPlain[static_cast<unsigned char>(t_[p_])]) ++p_;
    if (p_ == t_.size()) return Cut();
    if (t_[p_] != '"') return false;
    *out = t_.substr(from, p_ - from);
    ++p_;
    return true;
  }
  // "0", or up to 18 digits without a leading zero, maybe negative: what
  // the general reader reads as the same int64 for certain.
  bool Number(int64_t* out) {
    size_t q = p_;
    const bool negative = q < t_.size() && t_[q] == '-';
    if (negative) ++q;
    const size_t first = q;
    int64_t n = 0;
    for (; q < t_.size() && t_[q] >= '0' && t_[q] <= '9'; ++q) {
      if (q - first == 18) return false;
      n = n * 10 + (t_[q] - '0');
    }
    if (q == t_.size()) return Cut();
    const size_t digits = q - first;
    if (digits == 0 || (t_[first] == '0' && (digits > 1 || negative))) {
      return false;
    }
    // A fraction or an exponent makes it a double.
    if (t_[q] == '.' || t_[q] == 'e' || t_[q] == 'E') return false;
    *out = negative ? -n : n;
    p_ = q;
    return true;
  }
  bool Bool(bool* out) {
    if (Peek('t')) return Literal("true") && (*out = true, true);
    return Literal("false") && (*out = false, true);
  }
  bool Peek(char c) {
    if (p_ == t_.size()) return Cut();
    return t_[p_] == c;
  }

 private:
  bool Cut() {
    cut_ = true;
    return false;
  }
  std::string_view t_;
  size_t p_;
  bool cut_ = false;
};

// `"Metadata":` has been read: null, or entries of exactly "Key" and
// "Value" in that order.
bool WrittenMetadata(WrittenCursor& c, repository::PackedViews* views) {
  if (c.Peek('n')) return c.Literal("null");
  if (!c.Literal("[")) return false;
  if (c.Peek(']')) return c.Literal("]");
  for (;;) {
    std::string_view key;
    std::string_view value;
    if (!c.Literal("{\"Key\":") || !c.String(&key) ||
        !c.Literal(",\"Value\":") || !c.String(&value) || !c.Literal("}")) {
      return false;
    }
    views->Metadata.emplace_back(key, value);
    if (c.Peek(']')) return c.Literal("]");
    if (!c.Literal(",")) return false;
  }
}

bool WrittenMembers(WrittenCursor& c, repository::PackedViews* views,
                    repository::PackedScalars* scalars) {
  bool offline = false;
  bool valid = false;
  int64_t* numbers[] = {&scalars->CreatedAt, &scalars->UpdatedAt,
                        &scalars->ExpiresAt};
  int number = 0;
  for (int i = 0; i < kPoolMember; ++i) {
    const LeaseMember& m = kMembers[i];
    if (!c.Literal(i == 0 ? "{\"" : ",\"") || !c.Literal(m.name) ||
        !c.Literal("\":")) {
      return false;
    }
    bool ok;
    if (m.text) {
      ok = c.String(&views->Texts[PackedSlot(m.text)]);
    } else if (m.flag) {
      ok = c.Bool(m.flag == &FloatingLicense::Offline ? &offline : &valid);
    } else if (m.number) {
      ok = c.Number(numbers[number++]);
    } else {
      ok = WrittenMetadata(c, views);
    }
    if (!ok) return false;
  }
  scalars->Offline = offline;
  scalars->IsValid = valid;
  // The pool, when the writer listed pools; unlisted names are the default.
  std::string_view pool;
  if (c.Peek(',')) {
    if (!c.Literal(",\"Pool\":") || !c.String(&pool)) return false;
  }
  scalars->Pool = models::PoolIndexOf(pool);
  return c.Literal("}");
}

}  // namespace

void AppendFloatingLicense(const FloatingLicense& lease, std::string* out) {
  out->push_back('{');
  const int members = models::PoolsListed() ? kMemberCount : kPoolMember;
  for (int i = 0; i < members; ++i) {
    const LeaseMember& m = kMembers[i];
    if (i > 0) out->push_back(',');
    out->push_back('"');
    out->append(m.name);
    out->append("\":");
    if (m.text) {
      json_text::AppendString(*out, lease.*m.text);
    } else if (m.flag) {
      out->append(lease.*m.flag ? "true" : "false");
    } else if (m.number) {
      AppendNumber(lease.*m.number, out);
    } else {
      AppendMetadata(lease.Metadata, out);
    }
  }
  out->push_back('}');
}

std::string EncodeFloatingLicenses(const std::vector<FloatingLicense>& leases) {
  std::string out = "[";
  for (size_t i = 0; i < leases.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendFloatingLicense(leases[i], &out);
  }
  out.push_back(']');
  return out;
}

struct SavedFormReader::Parser {
  explicit Parser(Sink sink) : json({}, std::move(sink)) {}
  boost::json::basic_parser<SavedFormHandler> json;
  uint64_t offset = 0;

  Status<> Failed(const JsonError& ec) {
    const std::string& why = json.handler().failure;
    return Error{(why.empty() ? ec.message() : why) + " (near byte " +
                 std::to_string(offset) + ")"};
  }
};

SavedFormReader::SavedFormReader(Sink sink)
    : parser_(std::make_unique<Parser>(std::move(sink))) {}

SavedFormReader::~SavedFormReader() = default;

Status<> SavedFormReader::Write(std::string_view piece) {
  JsonError ec;
  size_t n = parser_->json.write_some(true, piece.data(), piece.size(), ec);
  parser_->offset += n;
  if (ec) return parser_->Failed(ec);
  if (n < piece.size()) return Error{"text after the end of the list"};
  return OkStatus();
}

Status<> SavedFormReader::Finish() {
  JsonError ec;
  parser_->json.write_some(false, nullptr, 0, ec);
  if (ec) return parser_->Failed(ec);
  return OkStatus();
}

WrittenForm ReadWrittenLease(std::string_view text, size_t* pos,
                             repository::PackedViews* views,
                             repository::PackedScalars* scalars) {
  WrittenCursor c(text, *pos);
  views->Metadata.clear();
  if (!WrittenMembers(c, views, scalars)) {
    return c.cut() ? WrittenForm::kCut : WrittenForm::kOther;
  }
  *pos = c.pos();
  return WrittenForm::kRead;
}

size_t ValueEnd(std::string_view text, size_t pos) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = pos; i < text.size(); ++i) {
    const char ch = text[i];
    if (in_string) {
      if (ch == '\\') {
        ++i;
      } else if (ch == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '{' || ch == '[') {
      ++depth;
    } else if (ch == '}' || ch == ']') {
      if (depth == 0) return i;  // a scalar ends
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (ch == ',' || ch == ' ' || ch == '\t' ||
                              ch == '\n' || ch == '\r')) {
      return i;  // a scalar ends
    }
  }
  return std::string_view::npos;
}

Result<std::vector<FloatingLicense>> DecodeFloatingLicenses(
    std::string_view text) {
  std::vector<FloatingLicense> out;
  SavedFormReader reader(
      [&out](FloatingLicense&& r) { out.push_back(std::move(r)); });
  Status<> s = reader.Write(text);
  if (s.ok()) s = reader.Finish();
  if (!s.ok()) return s.error();
  return out;
}

}  // namespace corvane::persistence
