// A direct JSON writer for the lease records: no value tree, one string grown
// in place. Strings go through the shared JSON string writer.
#include "services/system/json_marshal.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/json_text.h"
#include "models/seat_pool.h"

namespace corvane::system {
namespace {

void AppendInt(std::string& out, int64_t v) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

// Members of one object; names are fixed ASCII literals and need no escaping.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  void End() { out_.push_back('}'); }

  void String(std::string_view name, std::string_view v) {
    Name(name);
    json_text::AppendString(out_, v);
  }
  void Int(std::string_view name, int64_t v) {
    Name(name);
    AppendInt(out_, v);
  }
  void Bool(std::string_view name, bool v) {
    Name(name);
    out_.append(v ? "true" : "false");
  }
  void Metadata(const std::optional<std::vector<dtos::Metadata>>& entries) {
    Name("metadata");
    if (!entries) {
      out_.append("null");
      return;
    }
    out_.push_back('[');
    for (size_t i = 0; i < entries->size(); ++i) {
      if (i > 0) out_.push_back(',');
      ObjectWriter entry(out_);
      entry.String("key", (*entries)[i].Key);
      entry.String("value", (*entries)[i].Value);
      entry.End();
    }
    out_.push_back(']');
  }

 private:
  void Name(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(name);
    out_.append("\":");
  }

  std::string& out_;
  bool first_ = true;
};

// Room for the fixed text and the unescaped strings, so that growing the
// string is rare.
size_t MetadataSize(const std::optional<std::vector<dtos::Metadata>>& m) {
  size_t n = 0;
  if (m) {
    for (const dtos::Metadata& e : *m) n += e.Key.size() + e.Value.size() + 24;
  }
  return n;
}

void Append(std::string& out, const dtos::FloatingLicense& l) {
  ObjectWriter o(out);
  o.String("id", l.Id);
  o.String("ip", l.Ip);
  o.String("os", l.Os);
  o.String("osVersion", l.OsVersion);
  o.String("hostname", l.Hostname);
  o.Bool("offline", l.Offline);
  o.String("clientVersion", l.ClientVersion);
  o.Int("createdAt", l.CreatedAt);
  o.Int("updatedAt", l.UpdatedAt);
  o.Int("expiresAt", l.ExpiresAt);
  o.Metadata(l.Metadata);
  if (l.Pool) o.String("pool", *l.Pool);
  o.End();
}

size_t SizeHint(const dtos::FloatingLicense& l) {
  return 224 + l.Id.size() + l.Ip.size() + l.Os.size() + l.OsVersion.size() +
         l.Hostname.size() + l.ClientVersion.size() + MetadataSize(l.Metadata) +
         (l.Pool ? l.Pool->size() + 10 : 0);
}

}  // namespace

namespace {

// Writes into room sized beforehand: the admin list writes a million of
// these, and growing a string piece by piece costs more than the bytes.
class RawWriter {
 public:
  explicit RawWriter(char* at) : at_(at) {}
  char* end() const { return at_; }

  template <size_t N>
  void Literal(const char (&text)[N]) {
    std::memcpy(at_, text, N - 1);
    at_ += N - 1;
  }
  void String(std::string_view v) { at_ = json_text::WriteString(at_, v); }
  void Int(int64_t v) { at_ = std::to_chars(at_, at_ + 20, v).ptr; }

 private:
  char* at_;
};

// Names, separators, three times and the booleans: the bytes of a view
// beyond its texts, with room to spare.
constexpr size_t kAdminViewFixedBytes = 256;
constexpr size_t kMetadataEntryFixedBytes = 32;
// What `out` grows by at a time beyond the record's room: small next to a
// list, large next to a view.
constexpr size_t kStep = size_t{1} << 20;

}  // namespace

void AdminViewWriter::Append(const repository::PackedLease& lease) {
  repository::PackedViews* scratch = &views_;
  lease.View(scratch);
  // kPackedTexts order: id, fingerprint, ip, os, osVersion, userHash,
  // hostname, clientVersion.
  const std::string_view* t = scratch->Texts;
  const bool pooled = models::PoolsListed();
  const std::string_view pool =
      pooled ? models::PoolRecordName(lease.Pool()) : std::string_view();
  size_t room = 1 + kAdminViewFixedBytes +
                json_text::MaxStringBytes(
                    t[0].size() + t[2].size() + t[3].size() + t[4].size() +
                    t[6].size() + t[7].size() + pool.size());
  for (const auto& [key, value] : scratch->Metadata) {
    room += kMetadataEntryFixedBytes +
            json_text::MaxStringBytes(key.size() + value.size());
  }
  if (out_.size() - used_ < room) out_.resize(used_ + std::max(room, kStep));
  RawWriter w(out_.data() + used_);
  if (!first_) w.Literal(",");
  first_ = false;
  w.Literal("{\"id\":");
  w.String(t[0]);
  w.Literal(",\"ip\":");
  w.String(t[2]);
  w.Literal(",\"os\":");
  w.String(t[3]);
  w.Literal(",\"osVersion\":");
  w.String(t[4]);
  w.Literal(",\"hostname\":");
  w.String(t[6]);
  if (lease.Offline()) {
    w.Literal(",\"offline\":true,\"clientVersion\":");
  } else {
    w.Literal(",\"offline\":false,\"clientVersion\":");
  }
  w.String(t[7]);
  w.Literal(",\"createdAt\":");
  w.Int(lease.CreatedAt());
  w.Literal(",\"updatedAt\":");
  w.Int(lease.UpdatedAt());
  w.Literal(",\"expiresAt\":");
  w.Int(lease.ExpiresAt());
  // No metadata is null, as the mapped view has it.
  if (scratch->Metadata.empty()) {
    w.Literal(",\"metadata\":null");
  } else {
    w.Literal(",\"metadata\":[");
    bool first = true;
    for (const auto& [key, value] : scratch->Metadata) {
      if (first) {
        w.Literal("{\"key\":");
      } else {
        w.Literal(",{\"key\":");
      }
      first = false;
      w.String(key);
      w.Literal(",\"value\":");
      w.String(value);
      w.Literal("}");
    }
    w.Literal("]");
  }
  if (pooled) {
    w.Literal(",\"pool\":");
    w.String(pool);
  }
  w.Literal("}");
  used_ = static_cast<size_t>(w.end() - out_.data());
}

std::string JsonMarshal(const dtos::FloatingLicenseActivation& a) {
  std::string out;
  out.reserve(192 + a.Id.size() + a.Fingerprint.size() +
              MetadataSize(a.Metadata));
  ObjectWriter o(out);
  o.String("id", a.Id);
  o.String("fingerprint", a.Fingerprint);
  o.Int("leaseDuration", a.LeaseDuration);
  o.Bool("offline", a.Offline);
  o.Int("createdAt", a.CreatedAt);
  o.Int("updatedAt", a.UpdatedAt);
  o.Int("expiresAt", a.ExpiresAt);
  o.Metadata(a.Metadata);
  o.End();
  out.push_back('\n');
  return out;
}

std::string ToJson(const dtos::FloatingLicense& lease) {
  std::string out;
  out.reserve(SizeHint(lease));
  Append(out, lease);
  return out;
}

std::string ToJson(const std::vector<dtos::FloatingLicense>& leases) {
  size_t size = 2;
  for (const dtos::FloatingLicense& l : leases) size += SizeHint(l) + 1;
  std::string out;
  out.reserve(size);
  out.push_back('[');
  for (size_t i = 0; i < leases.size(); ++i) {
    if (i > 0) out.push_back(',');
    Append(out, leases[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace corvane::system
