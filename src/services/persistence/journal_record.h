// The lease journal's file format. A file starts with kJournalMagic; then
// records follow, each as
//   u32 payload length | u32 CRC-32C of the length bytes and the payload |
//   payload
// (little-endian). A payload is one change of the lease table: a stored
// lease in full (a new lease, or one whose texts changed; with the name of
// its seat pool unless that is the default), a renew (id,
// address and the two times), a drop or a sweep (the id). Texts are a
// LEB128 length and their bytes; times are 8-byte little-endian integers.
//
// Zeros after the last record, to the end of the file, are space the journal
// has reserved ahead of its records (written once, so that a commit
// overwrites data blocks instead of growing the file). A zero header can
// never be a record (its length is 0, and the checksum of four zero bytes
// is not 0), so the records end exactly where the zeros begin.
#ifndef CORVANE_SERVICES_PERSISTENCE_JOURNAL_RECORD_H_
#define CORVANE_SERVICES_PERSISTENCE_JOURNAL_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "models/floating_license.h"
#include "repository/packed_lease.h"

namespace corvane::persistence {

inline constexpr std::string_view kJournalMagic = "CVNJRN1\n";
inline constexpr size_t kRecordHeaderBytes = 8;
// Larger than any lease the request limits allow (256 KiB of metadata and
// eight texts of at most a few KiB).
inline constexpr size_t kMaxRecordPayload = 1 << 20;

enum class Change : uint8_t {
  kStored = 1,
  kExtended = 2,
  kDropped = 3,
  kSwept = 4,
};

// A decoded record. kStored: `lease` is the whole lease. kExtended:
// lease.Id, Ip, UpdatedAt and ExpiresAt. kDropped and kSwept: lease.Id.
struct JournalRecord {
  Change change = Change::kStored;
  models::FloatingLicense lease;
};

// Each appends one framed record to `out`.
void AppendStoredRecord(const repository::PackedLease& lease, std::string* out);
void AppendExtendedRecord(std::string_view id, std::string_view ip,
                          int64_t updated_at, int64_t expires_at,
                          std::string* out);
void AppendDroppedRecord(Change change, std::string_view id, std::string* out);

// How a scan of a journal file ended.
enum class ScanEnd {
  kClean,    // every byte belongs to a whole, valid record, or to the zeros
             // of reserved space after the last one
  kTorn,     // the file ends in a record cut short, or in a last record
             // that is garbled, with nothing or only zeros after it: what a
             // crash in the middle of a write leaves
  kCorrupt,  // a bad record with more than zeros after the bytes it claims
};

struct ScanResult {
  ScanEnd end = ScanEnd::kClean;
  size_t good_bytes = 0;  // the length of the valid part, header included:
                          // where the next record goes
  size_t records = 0;     // records passed to the callback
  std::string why;        // what was wrong, for the warning line
};

using RecordSink = std::function<void(const JournalRecord&)>;

// Walks the bytes of a whole journal file in order and calls `on_record`
// with each valid record up to the first bad one. The record is reused for
// the next one (its texts keep their room), so copy what is kept.
ScanResult ScanJournal(std::string_view file, const RecordSink& on_record);

// Bytes a streamed scan asks for at a time. It holds at most this much and
// one record cut by the end of a piece (a few GiB of journal must not cost
// their size in memory at a restart).
inline constexpr size_t kJournalPieceBytes = size_t{1} << 20;

// Reads the next bytes of a journal file into [out, out + room): answers
// how many, fewer than `room` only at the end of the file (0 there).
using JournalSource = std::function<Result<size_t>(char* out, size_t room)>;

// ScanJournal over the bytes `read` gives, `piece_bytes` at a time, with the
// same result as over the whole file. An error of `read` ends the scan; the
// records before it have been passed to `on_record`.
Result<ScanResult> ScanJournalStream(const JournalSource& read,
                                     const RecordSink& on_record,
                                     size_t piece_bytes = kJournalPieceBytes);
// ScanJournalStream over a file.
Result<ScanResult> ScanJournalFile(const std::filesystem::path& file,
                                   const RecordSink& on_record);

}  // namespace corvane::persistence

#endif  // CORVANE_SERVICES_PERSISTENCE_JOURNAL_RECORD_H_
