// Request accessors and response building of Context.
#include "http_server/context.h"

#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/fields.hpp>

#include "http_server/client_address.h"
#include "http_server/settings.h"

namespace corvane::http_server {
namespace {

// Returns -1 for anything but a hex digit, which the decoder tests before it combines two digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a blank, "%XX" a byte; a broken escape stays as is.
std::string DecodeQueryPart(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      // Both digits must lie inside the text, so a trailing "%4" is copied as it stands.
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      // Steps over the digits, so a decoded byte is not decoded again: "%2541" becomes "%41", not
      // "A".
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Header values go on the wire as given; a CR, LF or NUL would let a value
// that came from outside split the response, so each becomes a blank.
void AppendClean(std::string& out, std::string_view s) {
  // Only the appended part is scanned; what stood before is left alone. Each bad byte is replaced
  // one for one, so the length does not change.
  size_t start = out.size();
  out += s;
  for (size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
  }
}

// Assigns in place, so a reused entry keeps its capacity.
void AssignClean(std::string& out, std::string_view s) {
  // The target is emptied first, so `s` must not be a view into `out`.
  out.clear();
  AppendClean(out, s);
}

// The server writes these itself from the response it sends.
bool IsFramingHeader(std::string_view name) {
  using boost::beast::iequals;
  return iequals(name, "Content-Length") ||
         iequals(name, "Transfer-Encoding") || iequals(name, "Connection") ||
         iequals(name, "Date");
}

bool IsContentType(std::string_view name) {
  return boost::beast::iequals(name, "Content-Type");
}

// An answer buffer up to this size is kept for the connection's next answer.
constexpr size_t kKeptAnswerCapacity = 64 * 1024;

}  // namespace

// Clears what belongs to one request and its answer, so nothing leaks into the next one on a
// reused context. The remote address, the proxy flag and the settings stay as SetConnection left
// them.
void Context::Reset(std::string_view method, Verb verb, std::string_view target,
                    const Fields* fields, std::string_view body) {
  method_ = method;
  verb_ = verb;
  size_t q = target.find('?');
  path_ = target.substr(0, q);
  // Without a "?" the position is npos, and adding one would wrap to 0 and make the whole target
  // the query. Only the first "?" splits: "/a?x=1?y" gives "/a" and "x=1?y".
  query_ =
      q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  fields_ = fields;
  body_in_ = body;
  params_.clear();
  // The resolved address depends on this request's headers, so it cannot be carried over from the
  // last one.
  client_ip_.reset();
  status_ = 200;
  route_ = -1;
  content_type_.clear();
  // Only the count goes back to zero; the entries remain for SetHeader to overwrite.
  header_count_ = 0;
  body_storage_.clear();
  body_out_ = {};
  answer_delay_ = std::chrono::milliseconds(0);
  answer_gate_ = nullptr;
  aside_ = nullptr;
}

void Context::SetConnection(std::string_view remote_ip, bool from_trusted_proxy,
                            const Settings* settings) {
  remote_ip_ = remote_ip;
  from_trusted_proxy_ = from_trusted_proxy;
  settings_ = settings;
  client_ip_.reset();
}

// Walks the raw query and decodes each name before comparing, so splitting comes first and an
// escaped "&" or "=" does not separate anything. The first match wins. A key without "=" gives an
// empty string, a missing key nullopt.
std::optional<std::string> Context::Query(std::string_view key) const {
  std::string_view rest = query_;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view()
                                         : rest.substr(amp + 1);
    // Splits at the first "=" only: "b=2=3" has the value "2=3".
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    if (DecodeQueryPart(name) != key) continue;
    if (eq == std::string_view::npos) return std::string();
    return DecodeQueryPart(pair.substr(eq + 1));
  }
  return std::nullopt;
}

// A missing field and one with an empty value look the same to the caller. The view points into
// the request's fields and is good only as long as they are.
std::string_view Context::Header(std::string_view name) const {
  if (fields_ == nullptr) return {};
  auto it = fields_->find(name);
  if (it == fields_->end()) return {};
  return it->value();
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

// Works the address out on first use and keeps it until Reset or SetConnection clears it.
std::string_view Context::ClientIp() const {
  if (client_ip_) return *client_ip_;
  client_ip_ = remote_ip_;
  // The forwarded header counts only when the peer is a trusted proxy, since any client can write
  // one; otherwise the peer's own address is the answer.
  if (fields_ == nullptr || settings_ == nullptr || !from_trusted_proxy_ ||
      settings_->trusted_proxies.empty()) {
    return *client_ip_;
  }
  // Usually one header line; a request with many gets a vector.
  std::array<std::string_view, 4> few;
  std::vector<std::string_view> many;
  size_t count = 0;
  const std::string& name = settings_->forwarded_header;
  auto [first, last] = fields_->equal_range(name);
  // The range runs in arrival order and may hold other fields between.
  for (auto it = first; it != last; ++it) {
    if (!boost::beast::iequals(it->name_string(), name)) continue;
    // On the fifth matching line the four collected so far move to the vector, in order, and later
    // lines follow them there. This happens once, as the count then moves past four.
    if (count == few.size()) many.assign(few.begin(), few.end());
    if (count < few.size()) {
      few[count] = it->value();
    } else {
      many.push_back(it->value());
    }
    ++count;
  }
  // An empty vector means at most four lines, so the array's filled part is used; that part may be
  // empty.
  std::span<const std::string_view> lines =
      many.empty() ? std::span<const std::string_view>(few.data(), count)
                   : std::span<const std::string_view>(many);
  client_ip_ = ResolveClientAddress(
      remote_ip_, true, lines, settings_->trusted_proxies, client_ip_text_);
  return *client_ip_;
}

Context::HeaderEntry* Context::FindHeader(std::string_view name) {
  // Looks no further than header_count_: entries beyond it are leftovers from earlier answers.
  for (size_t i = 0; i < header_count_; ++i) {
    if (boost::beast::iequals(headers_[i].name, name)) return &headers_[i];
  }
  return nullptr;
}

const Context::HeaderEntry* Context::FindHeader(std::string_view name) const {
  // The cast is sound because the other overload changes nothing, and the result is const again.
  return const_cast<Context*>(this)->FindHeader(name);
}

// Replaces an earlier value whatever the case of its name. Framing names are dropped silently, and
// Content-Type is kept in its own field.
void Context::SetHeader(std::string_view name, std::string_view value) {
  if (IsFramingHeader(name)) return;
  if (IsContentType(name)) {
    AssignClean(content_type_, value);
    return;
  }
  if (HeaderEntry* entry = FindHeader(name)) {
    AssignClean(entry->value, value);
    return;
  }
  // The list grows only when each entry is in use; otherwise a leftover one is overwritten, both
  // name and value.
  if (header_count_ == headers_.size()) headers_.emplace_back();
  HeaderEntry& entry = headers_[header_count_++];
  AssignClean(entry.name, name);
  AssignClean(entry.value, value);
}

// Joins to an existing value with a comma: "a" and then "b" gives "a, b". Content-Type is replaced
// instead, and framing names, never stored, end in SetHeader, which drops them.
void Context::AddHeader(std::string_view name, std::string_view value) {
  HeaderEntry* entry = IsContentType(name) ? nullptr : FindHeader(name);
  if (entry == nullptr || entry->value.empty()) {
    SetHeader(name, value);
    return;
  }
  entry->value += ", ";
  AppendClean(entry->value, value);
}

// Framing headers read as empty here, since SetHeader never stores them.
std::string_view Context::ResponseHeader(std::string_view name) const {
  if (IsContentType(name)) return content_type_;
  const HeaderEntry* entry = FindHeader(name);
  return entry == nullptr ? std::string_view() : std::string_view(entry->value);
}

void Context::SetBody(std::string body) {
  body_storage_ = std::move(body);
  body_out_ = body_storage_;
}

// To be called only once the answer's bytes are no longer needed. The test is on capacity, not
// length, because a short answer can sit in a large buffer left by an earlier one.
void Context::AnswerSent() {
  if (body_storage_.capacity() <= kKeptAnswerCapacity) return;
  body_out_ = {};
  // Swapping with a temporary frees the buffer, where clear() could keep it.
  std::string().swap(body_storage_);
}

// Overrides a content type set earlier through SetHeader; other headers stay.
Flow Context::SendString(int status, std::string body,
                         std::string_view content_type) {
  status_ = status;
  AssignClean(content_type_, content_type);
  SetBody(std::move(body));
  return Flow::kDone;
}

Flow Context::SendJson(int status, std::string json) {
  return SendString(status, std::move(json), kApplicationJson);
}

// The bytes are not put into body_storage_, so the caller must keep them alive until the answer is
// sent.
Flow Context::SendStaticBytes(int status, std::string_view content_type,
                              std::string_view bytes) {
  status_ = status;
  AssignClean(content_type_, content_type);
  body_storage_.clear();
  body_out_ = bytes;
  return Flow::kDone;
}

Flow Context::SendEmpty(int status) {
  status_ = status;
  content_type_.clear();
  body_storage_.clear();
  body_out_ = {};
  return Flow::kDone;
}

// SendEmpty drops the content type and body but not the header list, so Location survives it.
Flow Context::Redirect(std::string_view location, int status) {
  SetHeader("Location", location);
  return SendEmpty(status);
}

}  // namespace corvane::http_server
