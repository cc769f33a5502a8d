// Fuzz target: the lease journal's reader (ScanJournal) and its replay at
// start-up (RestoreLeases). Input: one flags byte, then the bytes of a
// journal file.
//
//   bit 0  fix the checksums: each record header that frames a payload in
//          the input gets the checksum of that payload, so that mutations
//          reach the payload decoder instead of stopping at the checksum.
//   bit 1  restore: the bytes are written as floating_licenses.journal (or,
//          when a second file header follows, the part before it as the
//          covered file floating_licenses.journal.old and the rest as the
//          current file) into a temporary directory and replayed into a
//          fresh table.
//
// Checks of every scan: read a piece at a time it has the outcome and the
// records of the whole file; good_bytes is within the file, one callback per
// counted record, after a clean end only zeros (reserved space); the valid
// part alone scans clean to the same records; zeros after a clean file
// change nothing; a clean file cut inside its last record scans torn (clean
// only when the part kept is zeros) and keeps the records before the cut,
// and with zeros after the cut (a crash while writing into reserved space)
// it is never damage; every decoded record, encoded again, scans to the
// same record. Checks of a restore: the table
// holds exactly the live leases that an independent replay of the decoded
// records gives, offline ones first, each group in first-seen order; a clean
// file stays as it was, a torn one is cut back to its valid part, a damaged
// one is copied aside whole and cut back at the damage; the files after it
// are replayed as well.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/crc32c.h"
#include "common/utc_time.h"
#include "fuzz_check.h"
#include "models/floating_license.h"
#include "repository/lease_table.h"
#include "repository/packed_lease.h"
#include "services/persistence/journal.h"
#include "services/persistence/journal_record.h"
#include "services/persistence/restore.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using models::FloatingLicense;
using persistence::Change;
using persistence::JournalRecord;
using persistence::ScanEnd;
using persistence::ScanResult;

constexpr int64_t kNow = 1700000000;
constexpr uint8_t kFixChecksums = 1;
constexpr uint8_t kRestore = 2;

fs::path& Directory() {
  static fs::path* dir = new fs::path;
  return *dir;
}

void RemoveDirectory() {
  std::error_code ec;
  fs::remove_all(Directory(), ec);
}

uint32_t GetFixed32(const char* in) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  }
  return v;
}

void PutFixed32(uint32_t v, char* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
}

// Walks the record headers after the file header for as long as each one
// frames a payload that fits, and writes the payload's checksum into it.
void FixChecksums(std::string& file) {
  size_t at = persistence::kJournalMagic.size();
  while (at + persistence::kRecordHeaderBytes <= file.size()) {
    const uint32_t n = GetFixed32(file.data() + at);
    const size_t rest = file.size() - at - persistence::kRecordHeaderBytes;
    if (n == 0 || n > persistence::kMaxRecordPayload || n > rest) return;
    const uint32_t crc = crc32c::Extend(
        crc32c::Value(std::string_view(file).substr(at, 4)),
        std::string_view(file).substr(at + persistence::kRecordHeaderBytes, n));
    PutFixed32(crc, file.data() + at + 4);
    at += persistence::kRecordHeaderBytes + n;
  }
}

bool AllZeros(std::string_view bytes) {
  return bytes.find_first_not_of('\0') == std::string_view::npos;
}

std::vector<JournalRecord> Scan(std::string_view file, ScanResult* result) {
  std::vector<JournalRecord> records;
  *result = persistence::ScanJournal(
      file, [&records](const JournalRecord& r) { records.push_back(r); });
  return records;
}

bool SameRecords(const std::vector<JournalRecord>& a,
                 const std::vector<JournalRecord>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].change != b[i].change || a[i].lease != b[i].lease) return false;
  }
  return true;
}

std::string Encode(const std::vector<JournalRecord>& records) {
  std::string file(persistence::kJournalMagic);
  for (const JournalRecord& r : records) {
    const FloatingLicense& l = r.lease;
    switch (r.change) {
      case Change::kStored:
        persistence::AppendStoredRecord(repository::PackedLease(l), &file);
        break;
      case Change::kExtended:
        persistence::AppendExtendedRecord(l.Id, l.Ip, l.UpdatedAt, l.ExpiresAt,
                                          &file);
        break;
      case Change::kDropped:
      case Change::kSwept:
        persistence::AppendDroppedRecord(r.change, l.Id, &file);
        break;
    }
  }
  return file;
}

// Where each record of a clean file ends, read from the length fields.
std::vector<size_t> RecordEnds(std::string_view file, size_t records) {
  std::vector<size_t> ends;
  size_t at = persistence::kJournalMagic.size();
  for (size_t i = 0; i < records; ++i) {
    at += persistence::kRecordHeaderBytes + GetFixed32(file.data() + at);
    ends.push_back(at);
  }
  return ends;
}

// A crash in the middle of the last write: `file`, clean, cut inside its
// last record, with nothing after the cut (an appended record) or zeros
// (one written into reserved space).
void CheckCutLastRecord(std::string_view file,
                        const std::vector<JournalRecord>& records) {
  const std::vector<size_t> ends = RecordEnds(file, records.size());
  const size_t start = ends.size() > 1 ? ends[ends.size() - 2]
                                       : persistence::kJournalMagic.size();
  const size_t cut = start + 1 + file.size() * 7919 % (ends.back() - start - 1);
  const std::vector<JournalRecord> before(records.begin(), records.end() - 1);
  const bool zeros_kept = AllZeros(file.substr(start, cut - start));
  ScanResult torn;
  auto kept = Scan(file.substr(0, cut), &torn);
  FUZZ_CHECK(
      torn.end == (zeros_kept ? ScanEnd::kClean : ScanEnd::kTorn),
      "a cut record is torn, or reserved space when only zeros are left");
  FUZZ_CHECK(torn.good_bytes == start, "a cut keeps the records before it");
  FUZZ_CHECK(SameRecords(kept, before), "the same records before the cut");

  const std::string padded = std::string(file.substr(0, cut)) +
                             std::string(1 + file.size() % 4099, '\0');
  ScanResult in_reserved;
  kept = Scan(padded, &in_reserved);
  FUZZ_CHECK(in_reserved.end != ScanEnd::kCorrupt,
             "a cut record in front of zeros is no damage");
  FUZZ_CHECK(in_reserved.good_bytes >= start && kept.size() >= before.size() &&
                 SameRecords(std::vector<JournalRecord>(
                                 kept.begin(), kept.begin() + before.size()),
                             before),
             "a cut in front of zeros keeps the records before it");
}

// The scan of `file` read a piece at a time, as a restore reads it.
void CheckStreamed(std::string_view file, const ScanResult& whole,
                   const std::vector<JournalRecord>& records) {
  const size_t piece = 1 + file.size() * 31 % 257;
  size_t at = 0;
  std::vector<JournalRecord> streamed;
  auto got = persistence::ScanJournalStream(
      [&](char* out, size_t room) -> corvane::Result<size_t> {
        const size_t n = std::min(room, file.size() - at);
        std::memcpy(out, file.data() + at, n);
        at += n;
        return n;
      },
      [&streamed](const JournalRecord& r) { streamed.push_back(r); }, piece);
  FUZZ_CHECK(got.ok(), "a streamed scan that reads fine ends fine");
  FUZZ_CHECK(got->end == whole.end && got->good_bytes == whole.good_bytes &&
                 got->records == whole.records && got->why == whole.why,
             "streamed in pieces: the whole file's outcome");
  FUZZ_CHECK(SameRecords(streamed, records),
             "streamed in pieces: the same records");
}

// Scans `file` and checks every property of a scan.
void CheckScan(std::string_view file) {
  ScanResult result;
  const std::vector<JournalRecord> records = Scan(file, &result);
  CheckStreamed(file, result, records);
  FUZZ_CHECK(result.good_bytes <= file.size(), "valid part within the file");
  FUZZ_CHECK(result.records == records.size(), "one callback per record");
  FUZZ_CHECK(
      result.end != ScanEnd::kClean || AllZeros(file.substr(result.good_bytes)),
      "after a clean end only zeros");
  FUZZ_CHECK(result.why.empty() == (result.end == ScanEnd::kClean),
             "a reason exactly when the end is not clean");

  ScanResult round;
  const std::string encoded = Encode(records);
  FUZZ_CHECK(SameRecords(Scan(encoded, &round), records),
             "encode, scan: same records");
  FUZZ_CHECK(round.end == ScanEnd::kClean && round.good_bytes == encoded.size(),
             "encoded records scan clean");

  if (result.end != ScanEnd::kClean) {
    // What a restore leaves after cutting a torn end.
    ScanResult valid;
    auto again = Scan(file.substr(0, result.good_bytes), &valid);
    FUZZ_CHECK(valid.end == ScanEnd::kClean, "the valid part scans clean");
    FUZZ_CHECK(SameRecords(again, records), "the valid part, same records");
  } else if (result.good_bytes >= persistence::kJournalMagic.size()) {
    // Space reserved after the records.
    ScanResult reserved;
    const std::string padded =
        std::string(file) + std::string(1 + file.size() % 4099, '\0');
    FUZZ_CHECK(SameRecords(Scan(padded, &reserved), records),
               "zeros after the records, same records");
    FUZZ_CHECK(reserved.end == ScanEnd::kClean &&
                   reserved.good_bytes == result.good_bytes,
               "zeros after the records scan clean to the same end");
    if (!records.empty()) CheckCutLastRecord(file, records);
  }
}

// An independent replay of decoded records: a stored record adds a lease or
// replaces the one with its id in place; an extension sets the address and
// times of a valid one; a drop or sweep makes it invalid (a later stored
// record revives it in its place).
class Model {
 public:
  void Apply(const JournalRecord& r) {
    auto found = index_.find(r.lease.Id);
    switch (r.change) {
      case Change::kStored:
        if (found == index_.end()) {
          index_.emplace(r.lease.Id, leases_.size());
          leases_.push_back(r.lease);
        } else {
          leases_[found->second] = r.lease;
        }
        return;
      case Change::kExtended:
        if (found == index_.end() || !leases_[found->second].IsValid) return;
        leases_[found->second].Ip = r.lease.Ip;
        leases_[found->second].UpdatedAt = r.lease.UpdatedAt;
        leases_[found->second].ExpiresAt = r.lease.ExpiresAt;
        return;
      case Change::kDropped:
      case Change::kSwept:
        if (found != index_.end()) leases_[found->second].IsValid = false;
        return;
    }
  }

  std::vector<FloatingLicense> Live() const {
    std::vector<FloatingLicense> out;
    for (bool offline : {true, false}) {
      for (const FloatingLicense& l : leases_) {
        if (l.Offline == offline && l.IsValid && !l.IsExpired(kNow)) {
          out.push_back(l);
        }
      }
    }
    return out;
  }

 private:
  std::map<std::string, size_t> index_;
  std::vector<FloatingLicense> leases_;
};

void WriteFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(out.good(), "the input is written");
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

void CheckRestore(std::string_view bytes) {
  const persistence::PersistenceFiles files(Directory());
  // The covered file, then the current one; a second file header splits.
  std::vector<std::pair<fs::path, std::string_view>> parts;
  const size_t second = bytes.find(persistence::kJournalMagic, 1);
  if (second != std::string_view::npos) {
    parts = {{files.covered, bytes.substr(0, second)},
             {files.journal, bytes.substr(second)}};
  } else {
    parts = {{files.journal, bytes}};
  }

  Model model;
  std::map<std::string, std::string> expected_files;  // name -> bytes
  const std::string aside = "." + utc_time::FileNameTime(kNow) + "Z";
  bool damaged = false;
  size_t replayed = 0;
  for (const auto& [path, part] : parts) {
    WriteFile(path, part);
    const std::string name = path.filename().string();
    ScanResult scan;
    for (const JournalRecord& r : Scan(part, &scan)) model.Apply(r);
    replayed += scan.records;
    switch (scan.end) {
      case ScanEnd::kClean:
        expected_files[name] = std::string(part);
        break;
      case ScanEnd::kTorn:
        expected_files[name] = std::string(part.substr(0, scan.good_bytes));
        break;
      case ScanEnd::kCorrupt:
        expected_files[name + aside] = std::string(part);
        expected_files[name] = std::string(part.substr(0, scan.good_bytes));
        damaged = true;
        break;
    }
  }

  repository::LeaseTable table;
  const persistence::RestoreReport report =
      persistence::RestoreLeases(table, files, kNow);
  FUZZ_CHECK(report.journal_found, "the journal is found");
  FUZZ_CHECK(report.journal_damaged == damaged, "damage reported");
  FUZZ_CHECK(report.journal_records == replayed, "every valid record replayed");
  FUZZ_CHECK(table.GetFloatingLicenses() == model.Live(),
             "the live leases of the replay, in order");
  FUZZ_CHECK(table.GetFloatingLicensesCount() ==
                 static_cast<int64_t>(model.Live().size()),
             "nothing but the live leases");
  for (const FloatingLicense& l : model.Live()) {
    auto found = table.GetFloatingLicense(l.Id);
    FUZZ_CHECK(found && found->Id == l.Id, "found by id");
  }

  std::map<std::string, std::string> got_files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(Directory(), ec)) {
    got_files[entry.path().filename().string()] = ReadFile(entry.path());
  }
  FUZZ_CHECK(got_files == expected_files,
             "files kept, cut back, damaged ones copied aside whole");
  for (const auto& entry : fs::directory_iterator(Directory(), ec)) {
    fs::remove(entry.path(), ec);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Directory() =
      fs::temp_directory_path() /
      ("corvane-fuzz-journal-" + std::to_string(std::random_device{}()));
  fs::create_directories(Directory());
  std::atexit(RemoveDirectory);
  clock::SetForTesting(kNow);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (flags & kFixChecksums) FixChecksums(file);
  CheckScan(file);
  if (flags & kRestore) CheckRestore(file);
  return 0;
}
