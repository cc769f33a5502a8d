// Packing and unpacking of lease records.
#include "repository/packed_lease.h"

#include <array>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>

#include "common/clock.h"

namespace corvane::repository {
namespace {

using models::FloatingLicense;

// Must agree with PutVarint byte for byte, as PackBlock allocates exactly the sum of these sizes.
// Seven bits go in a byte and zero still takes one: 127 needs one byte, 128 needs two.
size_t VarintSize(size_t n) {
  size_t bytes = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++bytes;
  }
  return bytes;
}

// Low seven bits go first, with the high bit set on every byte but the last: 300 becomes 0xAC
// 0x02.
char* PutVarint(size_t n, char* out) {
  while (n >= 0x80) {
    *out++ = static_cast<char>((n & 0x7f) | 0x80);
    n >>= 7;
  }
  *out++ = static_cast<char>(n);
  return out;
}

// Takes no end pointer and stops at the first byte below 0x80, so `in` must stand at the start of
// a length written by PutVarint.
const char* GetVarint(const char* in, size_t* n) {
  size_t value = 0;
  int shift = 0;
  for (;;) {
    // Where plain char is signed, a byte with its high bit set would be negative, and the test
    // below would end the number too early.
    auto byte = static_cast<unsigned char>(*in++);
    value |= static_cast<size_t>(byte & 0x7f) << shift;
    if (byte < 0x80) break;
    shift += 7;
  }
  *n = value;
  return in;
}

size_t PackedSize(std::string_view s) {
  return VarintSize(s.size()) + s.size();
}

char* PutText(std::string_view s, char* out) {
  out = PutVarint(s.size(), out);
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!s.empty()) std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

const char* GetText(const char* in, std::string* s) {
  size_t n = 0;
  in = GetVarint(in, &n);
  s->assign(in, n);
  return in + n;
}

// The block of `texts` (in kPackedTexts order) and the metadata `entries`,
// whose key and value `key_value` gives; null when every text is empty and
// there is no metadata.
template <class Texts, class Entries, class KeyValue>
std::unique_ptr<char[]> PackBlock(const Texts& texts, const Entries& entries,
                                  KeyValue key_value) {
  bool empty = entries.empty();
  // This sum has to cover just what is written further down: the texts, the entry count, then the
  // keys and values.
  size_t size = VarintSize(entries.size());
  for (std::string_view t : texts) {
    empty = empty && t.empty();
    size += PackedSize(t);
  }
  if (empty) return nullptr;
  for (const auto& e : entries) {
    const auto [key, value] = key_value(e);
    size += PackedSize(key) + PackedSize(value);
  }
  auto block = std::make_unique_for_overwrite<char[]>(size);
  char* out = block.get();
  for (std::string_view t : texts) out = PutText(t, out);
  // Written even when it is zero, because the readers expect a count after the last text. A record
  // with only the id "ab" packs to 3 + 7 + 1 = 11 bytes.
  out = PutVarint(entries.size(), out);
  for (const auto& e : entries) {
    const auto [key, value] = key_value(e);
    out = PutText(key, out);
    out = PutText(value, out);
  }
  return block;
}

}  // namespace

PackedLease::PackedLease(const FloatingLicense& r)
    : created_at_(r.CreatedAt),
      updated_at_(r.UpdatedAt),
      expires_at_(r.ExpiresAt),
      offline_(r.Offline),
      is_valid_(r.IsValid),
      pool_(models::PoolIndexOf(r.Pool)) {
  std::array<std::string_view, std::size(kPackedTexts)> texts;
  for (size_t i = 0; i < texts.size(); ++i) texts[i] = r.*kPackedTexts[i];
  text_ = PackBlock(texts, r.Metadata, [](const models::Metadata& m) {
    // The views point into `m`, so it has to be taken by reference; views of a by-value copy would
    // dangle on return.
    return std::pair<std::string_view, std::string_view>(m.Key, m.Value);
  });
}

PackedLease::PackedLease(const PackedViews& views, const PackedScalars& s)
    : created_at_(s.CreatedAt),
      updated_at_(s.UpdatedAt),
      expires_at_(s.ExpiresAt),
      offline_(s.Offline),
      is_valid_(s.IsValid),
      pool_(s.Pool) {
  text_ = PackBlock(views.Texts, views.Metadata,
                    [](const auto& entry) { return entry; });
}

FloatingLicense PackedLease::Unpack() const {
  FloatingLicense r;
  r.Offline = offline_;
  r.CreatedAt = created_at_;
  r.UpdatedAt = updated_at_;
  r.ExpiresAt = expires_at_;
  r.IsValid = is_valid_;
  r.Pool = models::PoolRecordName(pool_);
  if (!text_) return r;
  const char* in = text_.get();
  // The block holds no field tags, only order: reading in any order but that of packing would put
  // texts in the wrong fields.
  for (auto text : kPackedTexts) in = GetText(in, &(r.*text));
  size_t entries = 0;
  in = GetVarint(in, &entries);
  r.Metadata.resize(entries);
  for (models::Metadata& m : r.Metadata) {
    in = GetText(in, &m.Key);
    in = GetText(in, &m.Value);
  }
  return r;
}

void PackedLease::View(PackedViews* views) const {
  views->Metadata.clear();
  if (!text_) {
    // Clears what an earlier call left, since those views may point into another record's block.
    for (std::string_view& t : views->Texts) t = {};
    return;
  }
  const char* in = text_.get();
  size_t n = 0;
  auto next = [&in, &n] {
    in = GetVarint(in, &n);
    std::string_view text(in, n);
    in += n;
    return text;
  };
  for (std::string_view& t : views->Texts) t = next();
  size_t entries = 0;
  in = GetVarint(in, &entries);
  for (size_t i = 0; i < entries; ++i) {
    // Read in its own statement because the order in which call arguments are evaluated is
    // unspecified: two next() calls in one argument list could swap key and value.
    std::string_view key = next();
    views->Metadata.emplace_back(key, next());
  }
}

void PackedLease::ViewTexts(
    std::string_view (&texts)[std::size(kPackedTexts)]) const {
  if (!text_) {
    for (std::string_view& t : texts) t = {};
    return;
  }
  const char* in = text_.get();
  size_t n = 0;
  for (std::string_view& t : texts) {
    in = GetVarint(in, &n);
    t = std::string_view(in, n);
    in += n;
  }
}

PackedLease::PackedLease(const PackedLease& other)
    : created_at_(other.created_at_),
      updated_at_(other.updated_at_),
      expires_at_(other.expires_at_),
      offline_(other.offline_),
      is_valid_(other.is_valid_),
      pool_(other.pool_) {
  // BlockSize reads through the pointer, so it may be called only when there is a block.
  if (!other.text_) return;
  const size_t size = other.BlockSize();
  text_ = std::make_unique_for_overwrite<char[]>(size);
  std::memcpy(text_.get(), other.text_.get(), size);
}

PackedLease& PackedLease::operator=(const PackedLease& other) {
  // The copy is complete before anything here changes, so a failed allocation leaves this record
  // as it was.
  if (this != &other) *this = PackedLease(other);
  return *this;
}

// The size is not stored; it is found by hopping from length to length across the whole block.
size_t PackedLease::BlockSize() const {
  const char* in = text_.get();
  size_t n = 0;
  for (size_t i = 0; i < std::size(kPackedTexts); ++i) {
    in = GetVarint(in, &n);
    in += n;
  }
  size_t entries = 0;
  in = GetVarint(in, &entries);
  for (size_t i = 0; i < 2 * entries; ++i) {
    in = GetVarint(in, &n);
    in += n;
  }
  return static_cast<size_t>(in - text_.get());
}

std::unique_ptr<char[]> PackedLease::KeepOnlyKeys() {
  if (!text_) return nullptr;
  const char* in = text_.get();
  size_t n = 0;
  for (int i = 0; i < PackedText::kIp; ++i) {
    in = GetVarint(in, &n);
    in += n;
  }
  const auto keys = static_cast<size_t>(in - text_.get());
  // The other texts empty and no metadata entry: a zero length each.
  constexpr size_t kEmpty = std::size(kPackedTexts) - PackedText::kIp + 1;
  const size_t size = BlockSize();
  // Each remaining text and the count take at least one byte, so this size means that they are all
  // empty already.
  if (size == keys + kEmpty) return nullptr;
  // A small block is emptied where it is: a new one would cost as much as
  // it saves, and the old one's room, between live leases' blocks, would
  // seldom go back to the system.
  constexpr size_t kShedAbove = 512;
  if (size <= kShedAbove) {
    // The zeros read back as six empty texts and a count of zero. BlockSize then stops after them,
    // and the leftover bytes beyond are never read.
    std::memset(text_.get() + keys, 0, kEmpty);
    return nullptr;
  }
  std::unique_ptr<char[]> kept;
  // Two empty keys take one length byte each, which equals kIp; `kept` then stays null and the
  // record ends up without a block.
  if (keys > PackedText::kIp) {  // not both empty
    kept = std::make_unique_for_overwrite<char[]>(keys + kEmpty);
    std::memcpy(kept.get(), text_.get(), keys);
    std::memset(kept.get() + keys, 0, kEmpty);
  }
  std::swap(kept, text_);
  return kept;
}

std::string_view PackedLease::Block() const {
  if (!text_) return {};
  return std::string_view(text_.get(), BlockSize());
}

bool PackedLease::SameExceptAddressAndTimes(const PackedLease& other) const {
  if (offline_ != other.offline_ || is_valid_ != other.is_valid_ ||
      created_at_ != other.created_at_ || pool_ != other.pool_) {
    return false;
  }
  const std::string_view a = Block();
  const std::string_view b = other.Block();
  // A block has at least nine bytes, so an empty view means there is none; such a record matches
  // only another without a block.
  if (a.empty() || b.empty()) return a == b;
  // Id and fingerprint, then the address, then the rest as bytes.
  auto split = [](std::string_view block, std::string_view* ip) {
    const char* in = block.data();
    size_t n = 0;
    for (int i = 0; i < PackedText::kIp; ++i) {
      in = GetVarint(in, &n);
      in += n;
    }
    // The slice starts at the length, not the text, so addresses of 8 and 9 characters are cut out
    // as 9 and 10 bytes and the rests still line up.
    const char* ip_at = in;
    in = GetVarint(in, &n);
    in += n;
    *ip = std::string_view(ip_at, static_cast<size_t>(in - ip_at));
    return static_cast<size_t>(ip_at - block.data());
  };
  std::string_view ip_a;
  std::string_view ip_b;
  const size_t head_a = split(a, &ip_a);
  const size_t head_b = split(b, &ip_b);
  return a.substr(0, head_a) == b.substr(0, head_b) &&
         a.substr(head_a + ip_a.size()) == b.substr(head_b + ip_b.size());
}

bool PackedLease::IsExpired(int64_t now) const {
  // The sum is capped instead of overflowing for a very late expiry. The bound is strict: with
  // expiry 1000 and a grace of 60, the lease is expired from 1061 on.
  return clock::SaturatingAdd(expires_at_, models::GracePeriod()) < now;
}

std::string_view PackedLease::Text(int field) const {
  if (!text_) return {};
  const char* in = text_.get();
  size_t n = 0;
  for (int i = 0;; ++i) {
    in = GetVarint(in, &n);
    // Leaves before skipping the bytes, so `in` stands at the wanted text. This is the loop's only
    // exit, so `field` must be a PackedText index.
    if (i == field) break;
    in += n;
  }
  if (n == 0) return {};
  return std::string_view(in, n);
}

}  // namespace corvane::repository
