// A direct JSON writer for the lease records: no value tree, one string grown
// in place. Strings go through the shared JSON string writer.
#include "services/system/json_marshal.h"

#include <charconv>
#include <cstdint>
#include <string_view>

#include "common/json_text.h"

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
