// The lease JSON writers: no value tree, each record written into room
// sized for it beforehand. Strings go through the shared JSON string
// writer; the admin view has one writer, fed by the dto or the stored
// record.
#include "services/lease_json/lease_json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "common/json_text.h"
#include "models/seat_pool.h"

namespace corvane::lease_json {
namespace {

using repository::PackedText;
using ViewedEntry = std::pair<std::string_view, std::string_view>;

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
  void Bool(bool v) {
    if (v) {
      Literal("true");
    } else {
      Literal("false");
    }
  }

 private:
  char* at_;
};

// Names, separators, three or four numbers and the booleans: the bytes of
// a record beyond its texts, with room to spare.
constexpr size_t kRecordFixedBytes = 256;
constexpr size_t kMetadataEntryFixedBytes = 32;

std::string_view KeyOf(const ViewedEntry& e) { return e.first; }
std::string_view ValueOf(const ViewedEntry& e) { return e.second; }
std::string_view KeyOf(const dtos::Metadata& e) { return e.Key; }
std::string_view ValueOf(const dtos::Metadata& e) { return e.Value; }

// `entries` null is JSON null; present but empty is an empty array.
template <typename Entries>
size_t MetadataRoom(const Entries* entries) {
  size_t room = 0;
  if (entries == nullptr) return room;
  for (const auto& e : *entries) {
    room += kMetadataEntryFixedBytes +
            json_text::MaxStringBytes(KeyOf(e).size() + ValueOf(e).size());
  }
  return room;
}

template <typename Entries>
void WriteMetadata(RawWriter& w, const Entries* entries) {
  if (entries == nullptr) {
    w.Literal(",\"metadata\":null");
    return;
  }
  w.Literal(",\"metadata\":[");
  bool first = true;
  for (const auto& e : *entries) {
    if (first) {
      w.Literal("{\"key\":");
    } else {
      w.Literal(",{\"key\":");
    }
    first = false;
    w.String(KeyOf(e));
    w.Literal(",\"value\":");
    w.String(ValueOf(e));
    w.Literal("}");
  }
  w.Literal("]");
}

// What the admin view shows of a lease, however it is held.
template <typename Entries>
struct AdminView {
  std::string_view id, ip, os, os_version, hostname, client_version;
  bool offline = false;
  int64_t created_at = 0, updated_at = 0, expires_at = 0;
  const Entries* metadata = nullptr;
  std::optional<std::string_view> pool;
};

template <typename Entries>
size_t Room(const AdminView<Entries>& v) {
  return kRecordFixedBytes + MetadataRoom(v.metadata) +
         json_text::MaxStringBytes(v.id.size() + v.ip.size() + v.os.size() +
                                   v.os_version.size() + v.hostname.size() +
                                   v.client_version.size() +
                                   (v.pool ? v.pool->size() : 0));
}

// The one admin view writer.
template <typename Entries>
char* Write(char* at, const AdminView<Entries>& v) {
  RawWriter w(at);
  w.Literal("{\"id\":");
  w.String(v.id);
  w.Literal(",\"ip\":");
  w.String(v.ip);
  w.Literal(",\"os\":");
  w.String(v.os);
  w.Literal(",\"osVersion\":");
  w.String(v.os_version);
  w.Literal(",\"hostname\":");
  w.String(v.hostname);
  w.Literal(",\"offline\":");
  w.Bool(v.offline);
  w.Literal(",\"clientVersion\":");
  w.String(v.client_version);
  w.Literal(",\"createdAt\":");
  w.Int(v.created_at);
  w.Literal(",\"updatedAt\":");
  w.Int(v.updated_at);
  w.Literal(",\"expiresAt\":");
  w.Int(v.expires_at);
  WriteMetadata(w, v.metadata);
  if (v.pool) {
    w.Literal(",\"pool\":");
    w.String(*v.pool);
  }
  w.Literal("}");
  return w.end();
}

// Appends `v` at `*used` in `out`, after a comma unless it is the first;
// `out` grows by at least `step` when the view's room is not left.
template <typename Entries>
void AppendView(const AdminView<Entries>& v, size_t step, std::string& out,
                size_t* used, bool* first) {
  const size_t room = 1 + Room(v);
  if (out.size() - *used < room) out.resize(*used + std::max(room, step));
  char* at = out.data() + *used;
  if (!*first) *at++ = ',';
  *first = false;
  *used = static_cast<size_t>(Write(at, v) - out.data());
}

}  // namespace

void AdminViewWriter::Append(const repository::PackedLease& lease) {
  lease.View(&views_);
  const std::string_view* t = views_.Texts;
  AdminView<std::vector<ViewedEntry>> v;
  v.id = t[PackedText::kId];
  v.ip = t[PackedText::kIp];
  v.os = t[PackedText::kOs];
  v.os_version = t[PackedText::kOsVersion];
  v.hostname = t[PackedText::kHostname];
  v.client_version = t[PackedText::kClientVersion];
  v.offline = lease.Offline();
  v.created_at = lease.CreatedAt();
  v.updated_at = lease.UpdatedAt();
  v.expires_at = lease.ExpiresAt();
  // No metadata is null, as the mapped view has it.
  if (!views_.Metadata.empty()) v.metadata = &views_.Metadata;
  if (models::PoolsListed()) v.pool = models::PoolRecordName(lease.Pool());
  AppendView(v, step_, out_, &used_, &first_);
}

void AdminViewWriter::Append(const dtos::FloatingLicense& l) {
  AdminView<std::vector<dtos::Metadata>> v;
  v.id = l.Id;
  v.ip = l.Ip;
  v.os = l.Os;
  v.os_version = l.OsVersion;
  v.hostname = l.Hostname;
  v.client_version = l.ClientVersion;
  v.offline = l.Offline;
  v.created_at = l.CreatedAt;
  v.updated_at = l.UpdatedAt;
  v.expires_at = l.ExpiresAt;
  if (l.Metadata) v.metadata = &*l.Metadata;
  if (l.Pool) v.pool = *l.Pool;
  AppendView(v, step_, out_, &used_, &first_);
}

std::string JsonMarshal(const dtos::FloatingLicenseActivation& a) {
  const std::vector<dtos::Metadata>* metadata =
      a.Metadata ? &*a.Metadata : nullptr;
  std::string out(
      kRecordFixedBytes + MetadataRoom(metadata) +
          json_text::MaxStringBytes(a.Id.size() + a.Fingerprint.size()),
      '\0');
  RawWriter w(out.data());
  w.Literal("{\"id\":");
  w.String(a.Id);
  w.Literal(",\"fingerprint\":");
  w.String(a.Fingerprint);
  w.Literal(",\"leaseDuration\":");
  w.Int(a.LeaseDuration);
  w.Literal(",\"offline\":");
  w.Bool(a.Offline);
  w.Literal(",\"createdAt\":");
  w.Int(a.CreatedAt);
  w.Literal(",\"updatedAt\":");
  w.Int(a.UpdatedAt);
  w.Literal(",\"expiresAt\":");
  w.Int(a.ExpiresAt);
  WriteMetadata(w, metadata);
  w.Literal("}\n");
  out.resize(static_cast<size_t>(w.end() - out.data()));
  return out;
}

std::string ToJson(const dtos::FloatingLicense& lease) {
  std::string out;
  AdminViewWriter writer(out, 0);
  writer.Append(lease);
  writer.Finish();
  return out;
}

std::string ToJson(const std::vector<dtos::FloatingLicense>& leases) {
  std::string out = "[";
  AdminViewWriter writer(out, 0);
  for (const dtos::FloatingLicense& l : leases) writer.Append(l);
  writer.Finish();
  out.push_back(']');
  return out;
}

}  // namespace corvane::lease_json
