// Reading the saved list and replaying the journal. The leases are kept
// packed, as the table keeps them, in slots that never move, so a million
// of them cost little more than the table; an id index is built only when
// there are journal records to apply.
#include "services/persistence/restore.h"

#include <algorithm>
#include <array>
#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/path_text.h"
#include "common/utc_time.h"
#include "repository/slot_index.h"
#include "services/logger/logger.h"
#include "services/persistence/journal_record.h"
#include "services/persistence/saved_form.h"

namespace corvane::persistence {
namespace {

namespace fs = std::filesystem;
using models::FloatingLicense;
using repository::PackedLease;

constexpr size_t kReadChunkBytes = 1 << 20;

std::string Text(const fs::path& path) { return path_text::PathToUtf8(path); }

using Leases = repository::StableSlots<PackedLease>;

// Lease ids to their place among the restored leases. Ids of the form the
// server makes (36 characters) are kept in the index itself, so that a
// journal record's look-up reads no lease (a cache miss fewer, for each of
// a million records); any other id by a view of its lease's text.
class IdIndex {
 public:
  void Reserve(size_t n) { inline_.reserve(n); }
  void Clear() {
    inline_.clear();
    viewed_.clear();
  }
  // The place of `id`, or null.
  const uint32_t* Find(std::string_view id) const {
    if (id.size() == kInline) {
      auto at = inline_.find(Key(id));
      return at == inline_.end() ? nullptr : &at->second;
    }
    auto at = viewed_.find(id);
    return at == viewed_.end() ? nullptr : &at->second;
  }
  // Keeps the place already there: the first lease of an id answers for it.
  // `id` must outlive the entry (the lease's own text).
  void Add(std::string_view id, uint32_t i) {
    if (id.size() == kInline) {
      inline_.try_emplace(Key(id), i);
    } else {
      viewed_.try_emplace(id, i);
    }
  }
  void Erase(std::string_view id) {
    if (id.size() == kInline) {
      inline_.erase(Key(id));
    } else {
      viewed_.erase(id);
    }
  }

 private:
  static constexpr size_t kInline = 36;
  using Inline = std::array<char, kInline>;
  struct InlineHash {
    size_t operator()(const Inline& k) const {
      return boost::hash<std::string_view>()({k.data(), k.size()});
    }
  };
  static Inline Key(std::string_view id) {
    Inline k;
    std::memcpy(k.data(), id.data(), kInline);
    return k;
  }
  boost::unordered_flat_map<Inline, uint32_t, InlineHash> inline_;
  boost::unordered_flat_map<std::string_view, uint32_t> viewed_;
};

// The leases read so far, in restore order within each kind.
class RestoredLeases {
 public:
  void Add(PackedLease&& lease) {
    offline_ += lease.Offline();
    leases_.push_back(std::move(lease));
    if (indexed_) Index(static_cast<uint32_t>(leases_.size() - 1));
  }

  void Apply(const JournalRecord& record) {
    if (!indexed_) {
      by_id_.Reserve(leases_.size());
      for (size_t i = 0; i < leases_.size(); ++i) {
        Index(static_cast<uint32_t>(i));
      }
      indexed_ = true;
    }
    const FloatingLicense& r = record.lease;
    const uint32_t* found = by_id_.Find(r.Id);
    switch (record.change) {
      case Change::kStored:
        if (found == nullptr) {
          Add(PackedLease(r));
        } else {
          Replace(*found, PackedLease(r));
        }
        return;
      case Change::kExtended: {
        if (found == nullptr) return;
        const uint32_t i = *found;
        PackedLease& lease = leases_[i];
        if (!lease.IsValid()) return;
        if (lease.Ip() == r.Ip) {
          lease.SetTimes(r.UpdatedAt, r.ExpiresAt);
          return;
        }
        FloatingLicense full = lease.Unpack();
        full.Ip = r.Ip;
        full.UpdatedAt = r.UpdatedAt;
        full.ExpiresAt = r.ExpiresAt;
        Replace(i, PackedLease(full));
        return;
      }
      case Change::kDropped:
      case Change::kSwept:
        if (found != nullptr) leases_[*found].SetValid(false);
        return;
    }
  }

  // Drops every lease (a saved list that cannot be used).
  void Clear() {
    leases_ = {};
    offline_ = 0;
    indexed_ = false;
    by_id_.Clear();
  }

  size_t size() const { return leases_.size(); }
  size_t offline() const { return offline_; }

  // Offline leases first, then online, each in order.
  template <typename F>
  void ForEachInRestoreOrder(F&& f) {
    for (bool offline : {true, false}) {
      for (size_t i = 0; i < leases_.size(); ++i) {
        if (leases_[i].Offline() == offline) f(leases_[i]);
      }
    }
  }

 private:
  // The first lease of an id answers for it, as in the table.
  void Index(uint32_t i) { by_id_.Add(leases_[i].Id(), i); }

  // A viewed key views the old record's texts, so it is put in again.
  void Replace(uint32_t i, PackedLease&& lease) {
    by_id_.Erase(leases_[i].Id());
    offline_ -= leases_[i].Offline();
    offline_ += lease.Offline();
    leases_[i] = std::move(lease);
    Index(i);
  }

  repository::StableSlots<PackedLease> leases_;
  size_t offline_ = 0;
  bool indexed_ = false;
  IdIndex by_id_;
};

// The general reader: the whole list through SavedFormReader, which reads
// anything the format allows and names what is wrong.
Status<> ReadSavedGeneral(const fs::path& file, const SavedLeaseSink& sink) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return Error{"cannot be opened: " + std::generic_category().message(errno)};
  }
  // The record is left to the reader, which reuses its strings' room.
  SavedFormReader reader([&sink](FloatingLicense&& r) {
    if (r.IsValid) sink(PackedLease(r));
  });
  std::string buf(kReadChunkBytes, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = static_cast<size_t>(in.gcount());
    if (n == 0) continue;
    Status<> s = reader.Write(std::string_view(buf.data(), n));
    if (!s.ok()) return Error{"does not decode: " + s.error().message};
  }
  if (in.bad()) return Error{"cannot be read to its end"};
  Status<> s = reader.Finish();
  if (!s.ok()) return Error{"does not decode: " + s.error().message};
  return OkStatus();
}

// Reads the elements of the saved list from one part of the file with the
// fast path (ReadWrittenLease), handing each element it does not know to
// the general reader on its own. Any failure, or a file that is mostly not
// the writer's form, leaves the whole file to the general reader, so that
// what is restored and what is reported never depend on the path taken.
class WrittenListReader {
 public:
  enum class Outcome { kEnd, kStopped, kFailed };
  static constexpr uint64_t kNoStop = UINT64_MAX;

  // From byte `from`: the list's opening bracket when `from` is 0, else the
  // first byte of an element.
  WrittenListReader(const fs::path& file, uint64_t from)
      : in_(file, std::ios::binary),
        base_(from),
        state_(from == 0 ? State::kOpen : State::kElement) {
    if (from > 0) in_.seekg(static_cast<std::streamoff>(from));
  }

  // Reads on until the list and the text end (kEnd) or, with `stop`, until
  // an element is followed by the comma at byte `stop` (kStopped; Run may
  // then go on from there).
  Outcome Run(uint64_t stop) {
    if (!in_) return Outcome::kFailed;
    for (;;) {
      switch (state_) {
        case State::kOpen:
          if (!SkipSpace() || buf_[pos_] != '[') return Outcome::kFailed;
          ++pos_;
          if (!SkipSpace()) return Outcome::kFailed;
          state_ = buf_[pos_] == ']' ? State::kAfter : State::kElement;
          break;
        case State::kElement:
          if (!SkipSpace() || !Element()) return Outcome::kFailed;
          state_ = State::kAfter;
          break;
        case State::kAfter:
          if (!SkipSpace()) return Outcome::kFailed;
          if (buf_[pos_] == ',') {
            if (base_ + pos_ == stop) return Outcome::kStopped;
            ++pos_;
            state_ = State::kElement;
            break;
          }
          if (buf_[pos_] != ']') return Outcome::kFailed;
          ++pos_;
          // Nothing but whitespace may follow the list.
          return SkipSpace() || in_.bad() ? Outcome::kFailed : Outcome::kEnd;
      }
    }
  }

  Leases& leases() { return leases_; }

 private:
  enum class State { kOpen, kElement, kAfter };
  static constexpr size_t kChunk = 1 << 20;

  // Keeps the bytes from pos_ and reads more after them; false at the end
  // of the file (or a read error, which the general reader reports).
  bool Refill() {
    if (in_.eof() || in_.bad()) return false;
    const size_t keep = buf_.size() - pos_;
    buf_.erase(0, pos_);
    base_ += pos_;
    pos_ = 0;
    // An element larger than the buffer doubles it.
    const size_t room = std::max(kChunk, 2 * keep);
    buf_.resize(room);
    in_.read(buf_.data() + keep, static_cast<std::streamsize>(room - keep));
    buf_.resize(keep + static_cast<size_t>(in_.gcount()));
    return buf_.size() > keep;
  }

  // Skips whitespace; false when the text ends first.
  bool SkipSpace() {
    for (;;) {
      while (pos_ < buf_.size()) {
        const char c = buf_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return true;
        ++pos_;
      }
      if (!Refill()) return false;
    }
  }

  bool Element() {
    for (;;) {
      if (buf_[pos_] == '{') {
        switch (ReadWrittenLease(buf_, &pos_, &views_, &scalars_)) {
          case WrittenForm::kRead:
            if (scalars_.IsValid) {
              leases_.push_back(PackedLease(views_, scalars_));
            }
            ++elements_;
            return true;
          case WrittenForm::kCut:
            if (Refill()) continue;
            break;
          case WrittenForm::kOther:
            break;
        }
      }
      const size_t end = ValueEnd(buf_, pos_);
      if (end == std::string_view::npos) {
        if (Refill()) continue;
        return false;
      }
      // No value before the next comma or bracket ("[,]", "[{},]"): the
      // general reader, given nothing, would read an empty list.
      if (end == pos_) return false;
      if (!Other(std::string_view(buf_).substr(pos_, end - pos_))) {
        return false;
      }
      pos_ = end;
      return true;
    }
  }

  // An element the fast path does not read, through the general reader.
  bool Other(std::string_view element) {
    ++elements_;
    // Mostly not the writer's form: the general reader alone is faster.
    if (++others_ > 1024 && others_ * 8 > elements_) return false;
    bool ok = true;
    SavedFormReader reader([this](FloatingLicense&& r) {
      if (r.IsValid) leases_.push_back(PackedLease(r));
    });
    for (std::string_view piece :
         {std::string_view("["), element, std::string_view("]")}) {
      ok = ok && reader.Write(piece).ok();
    }
    return ok && reader.Finish().ok();
  }

  std::ifstream in_;
  std::string buf_;
  size_t pos_ = 0;
  uint64_t base_;  // the file offset of buf_[0]
  State state_;
  Leases leases_;
  repository::PackedViews views_;
  repository::PackedScalars scalars_;
  size_t elements_ = 0;
  size_t others_ = 0;
};

// Where a second reader may start: the comma before an element as the
// writer writes it (`},{"Id":"`) near the middle of the file, or 0 (below
// `split_bytes`, or none found). The guess is checked: the first reader must
// end an element exactly there.
uint64_t SplitPoint(const fs::path& file, uint64_t size, uint64_t split_bytes) {
  if (size < split_bytes) return 0;
  std::ifstream in(file, std::ios::binary);
  std::string window(1 << 16, '\0');
  in.seekg(static_cast<std::streamoff>(size / 2));
  in.read(window.data(), static_cast<std::streamsize>(window.size()));
  window.resize(static_cast<size_t>(in.gcount()));
  const size_t at = window.find("},{\"Id\":\"");
  return at == std::string::npos ? 0 : size / 2 + at + 1;
}

// Hands every lease of `part` to `sink`, in order.
void HandOver(Leases& part, const SavedLeaseSink& sink) {
  for (size_t i = 0; i < part.size(); ++i) sink(std::move(part[i]));
}

// The fast path: the list in two halves on two threads when it is large,
// the halves joined in saved order. Answers the path that read it, or
// nothing when the general reader must read the file instead (nothing has
// been handed to `sink` then).
std::optional<SavedListPath> ReadWritten(const fs::path& file, uint64_t size,
                                         uint64_t split_bytes,
                                         const SavedLeaseSink& sink) {
  WrittenListReader first(file, 0);
  WrittenListReader::Outcome outcome;
  const uint64_t split = SplitPoint(file, size, split_bytes);
  if (split == 0) {
    outcome = first.Run(WrittenListReader::kNoStop);
  } else {
    WrittenListReader second(file, split + 1);
    auto second_outcome = WrittenListReader::Outcome::kFailed;
    std::thread other([&second, &second_outcome] {
      try {
        second_outcome = second.Run(WrittenListReader::kNoStop);
      } catch (const std::exception&) {
        // Out of memory: the first reader goes on alone.
      }
    });
    try {
      outcome = first.Run(split);
    } catch (...) {
      other.join();
      throw;
    }
    other.join();
    if (outcome == WrittenListReader::Outcome::kStopped &&
        second_outcome == WrittenListReader::Outcome::kEnd) {
      HandOver(first.leases(), sink);
      HandOver(second.leases(), sink);
      return SavedListPath::kFastSplit;
    }
    // A wrong guess, or a second half that the first reader must read to
    // tell what is wrong with it.
    if (outcome == WrittenListReader::Outcome::kStopped) {
      outcome = first.Run(WrittenListReader::kNoStop);
    }
  }
  if (outcome != WrittenListReader::Outcome::kEnd) return std::nullopt;
  HandOver(first.leases(), sink);
  return SavedListPath::kFast;
}

void WarnSetAside(const char* what, const fs::path& file,
                  const std::string& why, std::string_view outcome,
                  int64_t now) {
  auto aside = MoveAside(file, now);
  if (!aside) {
    logger::LogWarning(what, Text(file), why, outcome,
                       "moving the file aside failed:", aside.error().message);
    return;
  }
  logger::LogWarning(what, Text(file), why, outcome, "the file was moved to",
                     Text(*aside));
}

// Keeps a damaged journal file for whoever wants to look at it: a copy
// under its name plus a UTC time. Answers the copy's name.
Result<fs::path> CopyAside(const fs::path& file, int64_t now) {
  fs::path aside = AsideName(file, now);
  std::error_code ec;
  fs::copy_file(file, aside, fs::copy_options::none, ec);
  if (ec) return Error{ec.message()};
  return aside;
}

// Cuts `file` after its valid part, so that appending goes on from there
// and the next restore reads the same records. Answers what became of the
// rest, and whether the cut worked.
std::pair<std::string, bool> CutAfter(const fs::path& file, size_t good_bytes) {
  std::error_code ec;
  fs::resize_file(file, good_bytes, ec);
  if (ec) return {"cutting it off failed: " + ec.message(), false};
  return {"the rest was cut off", true};
}

// How the scan of a journal file ended: a torn end is cut off, a damaged
// file copied aside and cut at the damage, each with a warning. Where the
// current file's records end, when nothing but zeros follows them now.
void NoteJournalEnd(const fs::path& file, const ScanResult& scan, int64_t now,
                    const PersistenceFiles& files, RestoreReport* report) {
  const bool current = file == files.journal;
  const std::string replayed =
      "replayed " + std::to_string(scan.records) + " records;";
  switch (scan.end) {
    case ScanEnd::kClean:
      if (current) report->journal_end = scan.good_bytes;
      return;
    case ScanEnd::kTorn: {
      // What a crash in the middle of a write leaves; never answered.
      const auto [cut, ok] = CutAfter(file, scan.good_bytes);
      if (ok && current) report->journal_end = scan.good_bytes;
      logger::LogWarning("The floating license journal", Text(file),
                         "ends in a torn record (" + scan.why + "):", replayed,
                         cut);
      return;
    }
    case ScanEnd::kCorrupt: {
      report->journal_damaged = true;
      auto aside = CopyAside(file, now);
      const std::string kept =
          aside ? "the file was copied to " + Text(*aside)
                : "copying the file aside failed: " + aside.error().message;
      const auto [cut, ok] = CutAfter(file, scan.good_bytes);
      if (ok && current) report->journal_end = scan.good_bytes;
      logger::LogWarning("The floating license journal", Text(file),
                         "is damaged (" + scan.why + "):",
                         "replayed the " + std::to_string(scan.records) +
                             " records before the damage;",
                         kept + ";", cut);
      return;
    }
  }
}

// Replays the journal files in order: the covered one, then the current
// one, each read a piece at a time. A file that cannot be read is moved
// aside; the records of a file after a damaged one still count, being
// changes that were answered.
void ReplayJournal(const PersistenceFiles& files, int64_t now,
                   RestoredLeases* leases, RestoreReport* report) {
  for (const fs::path& file : {files.covered, files.journal}) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(file, ec);
    if (!fs::exists(st)) continue;
    report->journal_found = true;
    if (!fs::is_regular_file(st)) {
      WarnSetAside("The floating license journal", file,
                   "is not a regular file", "- not replayed;", now);
      report->journal_damaged = true;
      continue;
    }
    size_t applied = 0;
    const Result<ScanResult> scanned =
        ScanJournalFile(file, [leases, &applied](const JournalRecord& r) {
          leases->Apply(r);
          ++applied;
        });
    report->journal_records += applied;
    if (!scanned) {
      // The records before a read that failed are changes that were
      // answered: they stay replayed.
      WarnSetAside("The floating license journal", file,
                   scanned.error().message,
                   applied == 0 ? "- not replayed;"
                                : "- replayed the " + std::to_string(applied) +
                                      " records before it;",
                   now);
      report->journal_damaged = true;
      continue;
    }
    NoteJournalEnd(file, *scanned, now, files, report);
  }
}

}  // namespace

Result<SavedListPath> ReadSavedList(const fs::path& file,
                                    const SavedLeaseSink& sink,
                                    const SavedListOptions& options) {
  std::error_code ec;
  fs::file_status st = fs::status(file, ec);
  if (st.type() == fs::file_type::not_found) return SavedListPath::kGeneral;
  if (ec) return Error{"cannot be read: " + ec.message()};
  if (!fs::is_regular_file(st)) return Error{"is not a regular file"};
  const uintmax_t size = fs::file_size(file, ec);
  if (!ec && !options.general_only) {
    if (auto path = ReadWritten(file, size, options.split_bytes, sink)) {
      return *path;
    }
  }
  Status<> read = ReadSavedGeneral(file, sink);
  if (!read.ok()) return read.error();
  return SavedListPath::kGeneral;
}

fs::path AsideName(const fs::path& file, int64_t now) {
  // "2024-05-06T07-08-09Z": UTC, and no characters that Windows refuses in
  // a file name.
  const std::string suffix = utc_time::FileNameTime(now) + "Z";
  fs::path aside = file;
  aside += ".";
  aside += suffix;
  std::error_code ec;
  for (int n = 2; fs::exists(fs::symlink_status(aside, ec)); ++n) {
    aside = file;
    aside += ".";
    aside += suffix;
    aside += "-";
    aside += std::to_string(n);
  }
  return aside;
}

Result<fs::path> MoveAside(const fs::path& file, int64_t now) {
  const fs::path aside = AsideName(file, now);
  std::error_code ec;
  fs::rename(file, aside, ec);
  if (ec) return Error{ec.message()};
  return aside;
}

RestoreReport RestoreLeases(repository::LeaseTable& table,
                            const PersistenceFiles& files, int64_t now) {
  RestoreReport report;
  RestoredLeases leases;
  // Valid leases in saved order: a lapsed one may still be renewed by a
  // journal record.
  auto read = ReadSavedList(files.saved, [&leases](PackedLease&& lease) {
    leases.Add(std::move(lease));
  });
  if (!read) {
    WarnSetAside("The saved floating licenses", files.saved,
                 read.error().message, "- nothing restored;", now);
    leases.Clear();
  }
  ReplayJournal(files, now, &leases, &report);
  // Before the server listens, so one lock holding costs nobody anything.
  std::vector<PackedLease> live;
  live.reserve(leases.size());
  leases.ForEachInRestoreOrder([&](PackedLease& lease) {
    if (lease.Live(now)) live.push_back(std::move(lease));
  });
  table.WithLock([&](repository::LeaseSlots& slots) {
    if (slots.FillRestored(live, now)) return;
    slots.Reserve(slots.size() + live.size(), leases.offline());
    for (PackedLease& lease : live) {
      slots.CreateFloatingLicense(std::move(lease), now);
    }
  });
  return report;
}

}  // namespace corvane::persistence
