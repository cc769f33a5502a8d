// Encoding and checked decoding of journal records. The decoder trusts no
// byte: the file may be torn, flipped or planted.
#include "services/persistence/journal_record.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>

#include "common/crc32c.h"

namespace corvane::persistence {
namespace {

using models::FloatingLicense;

using repository::kPackedTexts;

constexpr uint8_t kOfflineFlag = 1;
constexpr uint8_t kValidFlag = 2;
// The pool's name follows the times: set only for a pool other than the
// default, so records without pools are as they were before pools existed.
constexpr uint8_t kPoolFlag = 4;

void PutFixed32(uint32_t v, char* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
}

uint32_t GetFixed32(const char* in) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  }
  return v;
}

void PutInt64(int64_t v, std::string* out) {
  const auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>(u >> (8 * i)));
}

void PutVarint(size_t n, std::string* out) {
  while (n >= 0x80) {
    out->push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out->push_back(static_cast<char>(n));
}

void PutText(std::string_view s, std::string* out) {
  PutVarint(s.size(), out);
  out->append(s);
}

// Reserves the header, lets `fill` write the payload, then frames it.
template <typename Fill>
void AppendFramed(std::string* out, Fill&& fill) {
  const size_t at = out->size();
  out->append(kRecordHeaderBytes, '\0');
  fill(out);
  const size_t payload = out->size() - at - kRecordHeaderBytes;
  char* header = out->data() + at;
  PutFixed32(static_cast<uint32_t>(payload), header);
  const uint32_t crc = crc32c::Extend(
      crc32c::Value(std::string_view(header, 4)),
      std::string_view(out->data() + at + kRecordHeaderBytes, payload));
  PutFixed32(crc, header + 4);
}

// A bounds-checked reader over one payload.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  bool Done() const { return rest_.empty(); }

  std::optional<uint8_t> Byte() {
    if (rest_.empty()) return std::nullopt;
    auto b = static_cast<uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return b;
  }
  std::optional<int64_t> Int64() {
    if (rest_.size() < 8) return std::nullopt;
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) {
      u |= static_cast<uint64_t>(static_cast<unsigned char>(rest_[i]))
           << (8 * i);
    }
    rest_.remove_prefix(8);
    return static_cast<int64_t>(u);
  }
  std::optional<size_t> Varint() {
    size_t value = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      auto b = Byte();
      if (!b) return std::nullopt;
      value |= static_cast<size_t>(*b & 0x7f) << shift;
      if (*b < 0x80) return value;
    }
    return std::nullopt;  // longer than any length a record can hold
  }
  bool Text(std::string* s) {
    auto n = Varint();
    if (!n || *n > rest_.size()) return false;
    s->assign(rest_.data(), *n);
    rest_.remove_prefix(*n);
    return true;
  }

 private:
  std::string_view rest_;
};

// Empties a record that is reused, keeping the room of its texts.
void ClearKeepingRoom(FloatingLicense* lease) {
  for (auto text : kPackedTexts) (lease->*text).clear();
  lease->Metadata.clear();
  lease->Offline = false;
  lease->IsValid = false;
  lease->CreatedAt = lease->UpdatedAt = lease->ExpiresAt = 0;
  lease->Pool.clear();
}

bool DecodeStored(Reader& in, FloatingLicense* lease) {
  auto flags = in.Byte();
  auto created = in.Int64();
  auto updated = in.Int64();
  auto expires = in.Int64();
  if (!flags || !created || !updated || !expires) return false;
  if ((*flags & ~(kOfflineFlag | kValidFlag | kPoolFlag)) != 0) return false;
  lease->Offline = (*flags & kOfflineFlag) != 0;
  lease->IsValid = (*flags & kValidFlag) != 0;
  lease->CreatedAt = *created;
  lease->UpdatedAt = *updated;
  lease->ExpiresAt = *expires;
  if ((*flags & kPoolFlag) != 0 && !in.Text(&lease->Pool)) return false;
  // Named as the table would name it: an unlisted pool is the default.
  lease->Pool = models::PoolRecordName(models::PoolIndexOf(lease->Pool));
  if (in.Done()) return true;  // every text empty, no metadata
  for (auto text : kPackedTexts) {
    if (!in.Text(&(lease->*text))) return false;
  }
  auto entries = in.Varint();
  if (!entries) return false;
  for (size_t i = 0; i < *entries; ++i) {
    models::Metadata m;
    if (!in.Text(&m.Key) || !in.Text(&m.Value)) return false;
    lease->Metadata.push_back(std::move(m));
  }
  return in.Done();
}

// Decodes a payload whose checksum matched.
bool Decode(std::string_view payload, JournalRecord* record) {
  Reader in(payload);
  auto type = in.Byte();
  if (!type) return false;
  FloatingLicense& lease = record->lease;
  ClearKeepingRoom(&lease);
  switch (*type) {
    case static_cast<uint8_t>(Change::kStored):
      record->change = Change::kStored;
      return DecodeStored(in, &lease);
    case static_cast<uint8_t>(Change::kExtended): {
      record->change = Change::kExtended;
      if (!in.Text(&lease.Id) || !in.Text(&lease.Ip)) return false;
      auto updated = in.Int64();
      auto expires = in.Int64();
      if (!updated || !expires) return false;
      lease.UpdatedAt = *updated;
      lease.ExpiresAt = *expires;
      return in.Done();
    }
    case static_cast<uint8_t>(Change::kDropped):
    case static_cast<uint8_t>(Change::kSwept):
      record->change = static_cast<Change>(*type);
      return in.Text(&lease.Id) && in.Done();
    default:
      return false;
  }
}

enum class Framed { kValid, kShort, kBad };

// Checks the record at the start of `bytes`; sets its whole length.
Framed CheckRecord(std::string_view bytes, JournalRecord* record,
                   size_t* length, std::string* why) {
  if (bytes.size() < kRecordHeaderBytes) {
    *why = "a record header is cut short";
    return Framed::kShort;
  }
  const uint32_t payload = GetFixed32(bytes.data());
  if (payload == 0 || payload > kMaxRecordPayload) {
    *why = "a record has an impossible length";
    return Framed::kBad;
  }
  if (bytes.size() - kRecordHeaderBytes < payload) {
    *why = "a record is cut short";
    return Framed::kShort;
  }
  const std::string_view body = bytes.substr(kRecordHeaderBytes, payload);
  const uint32_t crc = crc32c::Extend(crc32c::Value(bytes.substr(0, 4)), body);
  if (crc != GetFixed32(bytes.data() + 4)) {
    *why = "a record's checksum does not match";
    return Framed::kBad;
  }
  if (!Decode(body, record)) {
    *why = "a record does not decode";
    return Framed::kBad;
  }
  *length = kRecordHeaderBytes + payload;
  return Framed::kValid;
}

bool AllZeros(std::string_view bytes) {
  // Every byte equals the one before it, and the first is zero.
  return bytes.empty() ||
         (bytes[0] == '\0' &&
          std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

// The scan of one file, handed its bytes in order a piece at a time. After
// the first record that is not valid, the rest of the file only tells how
// the records end, by where its last byte that is not zero lies. A crash
// in the middle of a write leaves a last record that is cut short, or
// garbled up to where it says it ends, with only the zeros of reserved
// space (or nothing) after that: torn. Anything else, a bad record followed
// by bytes that are not zeros (a valid record, or what cannot be told apart
// from one), is damage: the file is kept for whoever wants to look at it.
// The verdict looks only where the bad record says the next one starts,
// never inside its bytes, which a client's texts may fill with anything.
class Scanner {
 public:
  explicit Scanner(const RecordSink& on_record) : on_record_(on_record) {}

  // Scans `bytes`, the file's bytes from where the last call left off;
  // `at_end`: nothing follows them. Answers how many of them, from the
  // front, it is done with; the rest (a record cut by the end of the
  // piece) must come again at the front of the next call.
  size_t Scan(std::string_view bytes, bool at_end) {
    if (phase_ == Phase::kDone) return bytes.size();
    size_t pos = 0;
    if (phase_ == Phase::kHeader) {
      if (bytes.size() < kJournalMagic.size() && !at_end) return 0;
      if (!Header(bytes)) return bytes.size();
      pos = kJournalMagic.size();
    }
    if (phase_ == Phase::kRecords) pos = Records(bytes, pos, at_end);
    if (phase_ == Phase::kTail) {
      Tail(bytes.substr(pos), at_ + pos);
      pos = bytes.size();
    }
    at_ += pos;
    return pos;
  }

  // True once the bytes still to come cannot change the result: the file
  // is no journal, or it is damaged (a byte that is not zero lies after
  // where the first bad record ends).
  bool Decided() const {
    return phase_ == Phase::kDone ||
           (phase_ == Phase::kTail && !cut_short_ &&
            last_nonzero_end_ > (next_ == 0 ? bad_at_ : next_));
  }

  // After the call with `at_end`, or once Decided().
  ScanResult Finish() {
    if (phase_ == Phase::kRecords ||
        (phase_ == Phase::kTail && last_nonzero_end_ <= bad_at_)) {
      // Nothing after the records but zeros: reserved space.
      result_.end = ScanEnd::kClean;
      result_.why.clear();
    } else if (phase_ == Phase::kTail) {
      result_.end = cut_short_ || (next_ != 0 && last_nonzero_end_ <= next_)
                        ? ScanEnd::kTorn
                        : ScanEnd::kCorrupt;
    }
    return result_;
  }

 private:
  enum class Phase { kHeader, kRecords, kTail, kDone };

  // The file header; false when the scan ends with it.
  bool Header(std::string_view bytes) {
    phase_ = Phase::kDone;
    if (bytes.empty()) return false;
    if (bytes.size() < kJournalMagic.size()) {
      // Created, and cut before the header was whole.
      const bool prefix = kJournalMagic.substr(0, bytes.size()) == bytes;
      result_.end = prefix ? ScanEnd::kTorn : ScanEnd::kCorrupt;
      result_.why = prefix ? "the file header is cut short"
                           : "it is not a floating license journal";
      return false;
    }
    if (bytes.substr(0, kJournalMagic.size()) != kJournalMagic) {
      result_.end = ScanEnd::kCorrupt;
      result_.why = "it is not a floating license journal";
      return false;
    }
    result_.good_bytes = kJournalMagic.size();
    phase_ = Phase::kRecords;
    return true;
  }

  // The records from `pos` on; answers where the scan stopped.
  size_t Records(std::string_view bytes, size_t pos, bool at_end) {
    while (pos < bytes.size()) {
      size_t length = 0;
      const std::string_view rest = bytes.substr(pos);
      const Framed framed = CheckRecord(rest, &record_, &length, &result_.why);
      if (framed == Framed::kValid) {
        on_record_(record_);
        ++result_.records;
        pos += length;
        result_.good_bytes = at_ + pos;
        continue;
      }
      if (framed == Framed::kShort && !at_end) return pos;  // more to come
      // The records end here; the rest of the file says how.
      phase_ = Phase::kTail;
      bad_at_ = last_nonzero_end_ = at_ + pos;
      cut_short_ = framed == Framed::kShort;
      if (!cut_short_) {
        const uint32_t payload = GetFixed32(rest.data());
        if (payload != 0 && payload <= kMaxRecordPayload) {
          next_ = bad_at_ + kRecordHeaderBytes + payload;
        }
      }
      return pos;
    }
    return pos;
  }

  // Bytes after the first bad record, from file offset `offset` on.
  void Tail(std::string_view bytes, uint64_t offset) {
    if (AllZeros(bytes)) return;
    last_nonzero_end_ = offset + bytes.find_last_not_of('\0') + 1;
  }

  const RecordSink& on_record_;
  Phase phase_ = Phase::kHeader;
  ScanResult result_;
  JournalRecord record_;    // reused: its texts keep their room
  uint64_t at_ = 0;         // the file offset of the next call's first byte
  uint64_t bad_at_ = 0;     // where the first bad record starts
  bool cut_short_ = false;  // it runs past the end of the file
  uint64_t next_ = 0;       // where the record after it would start; 0 when
                            // its length is impossible
  uint64_t last_nonzero_end_ = 0;  // after the last byte from bad_at_ on
                                   // that is not zero; bad_at_ for none
};

}  // namespace

void AppendStoredRecord(const repository::PackedLease& lease,
                        std::string* out) {
  AppendFramed(out, [&lease](std::string* o) {
    const bool pooled = lease.Pool() != models::kDefaultPool;
    o->push_back(static_cast<char>(Change::kStored));
    o->push_back(static_cast<char>((lease.Offline() ? kOfflineFlag : 0) |
                                   (lease.IsValid() ? kValidFlag : 0) |
                                   (pooled ? kPoolFlag : 0)));
    PutInt64(lease.CreatedAt(), o);
    PutInt64(lease.UpdatedAt(), o);
    PutInt64(lease.ExpiresAt(), o);
    // The name, not the index: the pools may be listed otherwise when the
    // journal is replayed.
    if (pooled) PutText(models::PoolAt(lease.Pool()).Name, o);
    o->append(lease.Block());
  });
}

void AppendExtendedRecord(std::string_view id, std::string_view ip,
                          int64_t updated_at, int64_t expires_at,
                          std::string* out) {
  AppendFramed(out, [&](std::string* o) {
    o->push_back(static_cast<char>(Change::kExtended));
    PutText(id, o);
    PutText(ip, o);
    PutInt64(updated_at, o);
    PutInt64(expires_at, o);
  });
}

void AppendDroppedRecord(Change change, std::string_view id, std::string* out) {
  AppendFramed(out, [&](std::string* o) {
    o->push_back(static_cast<char>(change));
    PutText(id, o);
  });
}

ScanResult ScanJournal(std::string_view file, const RecordSink& on_record) {
  Scanner scanner(on_record);
  (void)scanner.Scan(file, true);
  return scanner.Finish();
}

Result<ScanResult> ScanJournalStream(const JournalSource& read,
                                     const RecordSink& on_record,
                                     size_t piece_bytes) {
  piece_bytes = std::max<size_t>(piece_bytes, 1);
  // A piece goes after what the last one left: less than one record.
  const size_t capacity = piece_bytes + kRecordHeaderBytes + kMaxRecordPayload;
  const std::unique_ptr<char[]> buffer(new char[capacity]);
  Scanner scanner(on_record);
  size_t kept = 0;
  for (;;) {
    Result<size_t> got = read(buffer.get() + kept, piece_bytes);
    if (!got) return got.error();
    const size_t filled = kept + *got;
    const bool at_end = *got < piece_bytes;
    const size_t used = scanner.Scan({buffer.get(), filled}, at_end);
    if (at_end || scanner.Decided()) return scanner.Finish();
    kept = filled - used;
    std::memmove(buffer.get(), buffer.get() + used, kept);
  }
}

Result<ScanResult> ScanJournalFile(const std::filesystem::path& file,
                                   const RecordSink& on_record) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return Error{"cannot be opened: " + std::generic_category().message(errno)};
  }
  return ScanJournalStream(
      [&in](char* out, size_t room) -> Result<size_t> {
        in.read(out, static_cast<std::streamsize>(room));
        if (in.bad()) return Error{"cannot be read to its end"};
        return static_cast<size_t>(in.gcount());
      },
      on_record);
}

}  // namespace corvane::persistence
