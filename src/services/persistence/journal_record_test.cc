// Journal records: each kind survives encoding, and a scan tells a torn
// end (cut off, nothing valid after it) from damage in the middle, and the
// zeros reserved after the last record from both, the same whether it is
// handed the whole file or reads it a piece at a time.
#include "services/persistence/journal_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/crc32c.h"

// A namespace of its own: unity builds put test files side by side.
namespace corvane::persistence::journal_record_test {
namespace {

using models::FloatingLicense;

// A lease that strains the encoding: ExpiresAt fills all eight bytes of a time, one metadata key
// is empty, and the 300-byte value needs a two-byte LEB128 length (0xAC 0x02), where texts under
// 128 bytes need one.
FloatingLicense Lease() {
  FloatingLicense r;
  r.Id = "6762b34f-4e26-4a8e-a032-35a1e58e1b1c";
  r.Ip = "10.0.0.5";
  r.Os = "linux";
  r.Hostname = "pc-17";
  r.Fingerprint = std::string(64, 'f');
  r.Offline = true;
  r.CreatedAt = 100;
  r.UpdatedAt = 130;
  r.ExpiresAt = INT64_MAX;
  r.Metadata = {{"k", "v"}, {"", std::string(300, 'x')}};
  r.IsValid = true;
  return r;
}

// Joins records that are already framed behind the magic, with no zeros after them. An empty list
// gives a file of just the 8 magic bytes.
std::string File(const std::vector<std::string>& records) {
  std::string file(kJournalMagic);
  for (const std::string& r : records) file += r;
  return file;
}

// Keeps a copy of each record, since the scan reuses the one it passes to the callback; holding
// references would leave every entry showing the same object.
std::vector<JournalRecord> ScanAll(std::string_view file, ScanResult* result) {
  std::vector<JournalRecord> out;
  *result =
      ScanJournal(file, [&out](const JournalRecord& r) { out.push_back(r); });
  return out;
}

// The bytes of `file` as a journal source, failing a read that would go
// past `fail_at`; counts the reads.
struct PieceSource {
  std::string_view file;
  size_t fail_at = SIZE_MAX;
  size_t at = 0;
  int reads = 0;
  size_t largest_room = 0;

  Result<size_t> operator()(char* out, size_t room) {
    ++reads;
    largest_room = std::max(largest_room, room);
    if (at + room > fail_at) return Error{"read failed"};
    const size_t n = std::min(room, file.size() - at);
    std::memcpy(out, file.data() + at, n);
    at += n;
    return n;
  }
};

Result<ScanResult> ScanInPieces(PieceSource* source, size_t piece,
                                std::vector<JournalRecord>* records) {
  return ScanJournalStream(
      [source](char* out, size_t room) { return (*source)(out, room); },
      [records](const JournalRecord& r) { records->push_back(r); }, piece);
}

bool SameRecords(const std::vector<JournalRecord>& a,
                 const std::vector<JournalRecord>& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](auto& x, auto& y) {
           return x.change == y.change && x.lease == y.lease;
         });
}

TEST(JournalRecord, EveryKindRoundTrips) {
  std::string file(kJournalMagic);
  AppendStoredRecord(repository::PackedLease(Lease()), &file);
  AppendStoredRecord(repository::PackedLease(FloatingLicense{}), &file);
  // Negative times check that the sign survives the trip through eight unsigned-looking bytes;
  // INT64_MIN sets only the top bit.
  AppendExtendedRecord("id-1", "2001:db8::1", -7, INT64_MIN, &file);
  AppendDroppedRecord(Change::kDropped, "id-2", &file);
  // An empty id is still a present text of length 0, so this record decodes, unlike a payload that
  // ends right after its kind byte.
  AppendDroppedRecord(Change::kSwept, "", &file);
  ScanResult result;
  auto records = ScanAll(file, &result);
  EXPECT_EQ(result.end, ScanEnd::kClean);
  EXPECT_EQ(result.good_bytes, file.size());
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].change, Change::kStored);
  EXPECT_EQ(records[0].lease, Lease());
  EXPECT_EQ(records[1].lease, FloatingLicense{});
  EXPECT_EQ(records[2].change, Change::kExtended);
  EXPECT_EQ(records[2].lease.Id, "id-1");
  EXPECT_EQ(records[2].lease.Ip, "2001:db8::1");
  EXPECT_EQ(records[2].lease.UpdatedAt, -7);
  EXPECT_EQ(records[2].lease.ExpiresAt, INT64_MIN);
  EXPECT_EQ(records[3].change, Change::kDropped);
  EXPECT_EQ(records[3].lease.Id, "id-2");
  EXPECT_EQ(records[4].change, Change::kSwept);
}

TEST(JournalRecord, ScanStopsAtTheFirstBadRecord) {
  std::string a, b, c;
  AppendStoredRecord(repository::PackedLease(Lease()), &a);
  AppendExtendedRecord("id-1", "10.0.0.1", 1, 2, &b);
  AppendDroppedRecord(Change::kDropped, "id-1", &c);
  const std::string whole = File({a, b, c});
  const size_t b_at = kJournalMagic.size() + a.size();
  const size_t c_at = b_at + b.size();
  struct Case {
    const char* name;
    std::string file;
    ScanEnd end;
    size_t good_bytes;
    size_t records;
  };
  std::string flipped_b = whole;
  flipped_b[b_at + kRecordHeaderBytes + 2] ^= 0x01;
  std::string flipped_c = whole;
  flipped_c[c_at + kRecordHeaderBytes + 1] ^= 0x40;
  const std::string zeros(4096, '\0');  // reserved space
  std::string bad_length = whole;
  bad_length[b_at + 3] = '\x7f';
  // A zero header is never a record: reserved space is told apart exactly.
  ASSERT_NE(crc32c::Value(std::string(4, '\0')), 0u);
  const Case cases[] = {
      {"empty file", "", ScanEnd::kClean, 0, 0},
      {"header only", std::string(kJournalMagic), ScanEnd::kClean, 8, 0},
      {"header cut", "CVNJ", ScanEnd::kTorn, 0, 0},
      {"not a journal", "[{\"id\":1}]", ScanEnd::kCorrupt, 0, 0},
      {"last cut in half", whole.substr(0, c_at + c.size() / 2), ScanEnd::kTorn,
       c_at, 2},
      {"last header cut", whole.substr(0, c_at + 3), ScanEnd::kTorn, c_at, 2},
      {"last flipped", flipped_c, ScanEnd::kTorn, c_at, 2},
      {"middle flipped", flipped_b, ScanEnd::kCorrupt, b_at, 1},
      {"middle length garbled", bad_length, ScanEnd::kCorrupt, b_at, 1},
      // The same ends in front of reserved space.
      {"zeros after the records", whole + zeros, ScanEnd::kClean, whole.size(),
       3},
      {"header, then zeros", std::string(kJournalMagic) + zeros,
       ScanEnd::kClean, 8, 0},
      {"three zeros after the records", whole + std::string(3, '\0'),
       ScanEnd::kClean, whole.size(), 3},
      {"last cut, then zeros", whole.substr(0, c_at + c.size() / 2) + zeros,
       ScanEnd::kTorn, c_at, 2},
      {"last header cut, then zeros", whole.substr(0, c_at + 3) + zeros,
       ScanEnd::kTorn, c_at, 2},
      {"last flipped, then zeros", flipped_c + zeros, ScanEnd::kTorn, c_at, 2},
      {"last flipped, then zeros and a byte", flipped_c + zeros + "x",
       ScanEnd::kCorrupt, c_at, 2},
      {"zeros in front of a record", whole.substr(0, c_at) + zeros + c,
       ScanEnd::kCorrupt, c_at, 2},
      {"middle flipped, then zeros", flipped_b + zeros, ScanEnd::kCorrupt, b_at,
       1},
  };
  for (const Case& t : cases) {
    ScanResult result;
    auto records = ScanAll(t.file, &result);
    EXPECT_EQ(result.end, t.end) << t.name;
    EXPECT_EQ(result.good_bytes, t.good_bytes) << t.name;
    EXPECT_EQ(records.size(), t.records) << t.name;
    EXPECT_EQ(result.records, t.records) << t.name;
    EXPECT_EQ(result.why.empty(), t.end == ScanEnd::kClean) << t.name;
    // Read a piece at a time, cut anywhere (inside a header, a record or
    // the zeros): the same outcome.
    for (size_t piece : {1, 3, 8, 13, 100, 1 << 16}) {
      PieceSource source{t.file};
      std::vector<JournalRecord> streamed;
      auto got = ScanInPieces(&source, piece, &streamed);
      ASSERT_TRUE(got.ok()) << t.name;
      EXPECT_EQ(got->end, result.end) << t.name << " in pieces of " << piece;
      EXPECT_EQ(got->good_bytes, result.good_bytes) << t.name << " " << piece;
      EXPECT_EQ(got->records, result.records) << t.name << " " << piece;
      EXPECT_EQ(got->why, result.why) << t.name << " " << piece;
      EXPECT_TRUE(SameRecords(streamed, records)) << t.name << " " << piece;
      EXPECT_EQ(source.largest_room, piece) << t.name;
    }
  }
}

// A streamed scan asks for a piece at a time and holds no more than that
// and one record: a record far larger than a piece is read whole across
// pieces. It stops reading once the rest of the file cannot change the
// outcome (no journal; damage before the end), and a read that fails ends
// it with the records before the failure passed on.
TEST(JournalRecord, AStreamedScanReadsOnlyWhatItMust) {
  FloatingLicense big = Lease();
  big.Metadata = {{"note", std::string(300000, 'n')}};
  std::string file(kJournalMagic);
  for (int i = 0; i < 20; ++i) {
    AppendStoredRecord(repository::PackedLease(i % 5 == 0 ? big : Lease()),
                       &file);
  }
  const size_t records_end = file.size();
  file += std::string(3 << 20, '\0');  // reserved space
  {
    PieceSource source{file};
    std::vector<JournalRecord> records;
    auto got = ScanInPieces(&source, 4096, &records);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->end, ScanEnd::kClean);
    EXPECT_EQ(got->good_bytes, records_end);
    ASSERT_EQ(records.size(), 20u);
    EXPECT_EQ(records[15].lease, big);
    EXPECT_EQ(source.at, file.size());
  }
  {
    const std::string not_a_journal(4 << 20, 'x');
    PieceSource source{not_a_journal};
    std::vector<JournalRecord> records;
    auto got = ScanInPieces(&source, 4096, &records);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->end, ScanEnd::kCorrupt);
    EXPECT_EQ(source.reads, 1);
  }
  {
    std::string damaged = file;
    damaged[kJournalMagic.size() + kRecordHeaderBytes + 5] ^= 1;  // the first
    damaged += std::string(1 << 20, 'y');
    PieceSource source{damaged};
    std::vector<JournalRecord> records;
    auto got = ScanInPieces(&source, 4096, &records);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->end, ScanEnd::kCorrupt);
    EXPECT_TRUE(records.empty());
    EXPECT_LT(source.at, 400000u);  // the first (big) record and a piece
  }
  {
    PieceSource source{file, 500000};
    std::vector<JournalRecord> records;
    auto got = ScanInPieces(&source, 4096, &records);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, "read failed");
    size_t whole = 0;  // records that end before the failure
    for (size_t at = kJournalMagic.size(), i = 0; i < 20; ++i) {
      at +=
          kRecordHeaderBytes + (static_cast<unsigned char>(file[at]) |
                                static_cast<unsigned char>(file[at + 1]) << 8 |
                                static_cast<unsigned char>(file[at + 2]) << 16);
      if (at <= 500000) whole = i + 1;
    }
    EXPECT_EQ(records.size(), whole);
  }
}

// Frames the payloads by hand with a correct checksum, so only the decoding of the payload can
// refuse them. In the third, the id claims 5 bytes and 2 remain; in the fourth, it takes 1 and
// leaves "y" over.
TEST(JournalRecord, ValidChecksumButBadPayloadIsRefused) {
  // Unknown kind, missing id, text longer than the payload, trailing bytes.
  for (std::string payload : {std::string("\x09", 1), std::string("\x03", 1),
                              std::string("\x03\x05"
                                          "ab",
                                          4),
                              std::string("\x03\x01xy", 4)}) {
    std::string header(kRecordHeaderBytes, '\0');
    const auto n = static_cast<uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) header[i] = static_cast<char>(n >> (8 * i));
    // The checksum covers the four length bytes, then the payload. The header's other half is left
    // out, as it is where the checksum itself goes.
    const uint32_t crc = crc32c::Extend(
        crc32c::Value(std::string_view(header).substr(0, 4)), payload);
    for (int i = 0; i < 4; ++i)
      header[4 + i] = static_cast<char>(crc >> (8 * i));
    ScanResult result;
    auto records = ScanAll(File({header + payload}), &result);
    EXPECT_TRUE(records.empty());
    // The refused record is the last in the file, so it counts as a torn end even though its
    // checksum matches.
    EXPECT_EQ(result.end, ScanEnd::kTorn);
    EXPECT_EQ(result.why, "a record does not decode");
  }
}

}  // namespace
}  // namespace corvane::persistence::journal_record_test
