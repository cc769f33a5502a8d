// Save and restore of the lease list. Throttled saves run on one background
// worker, so encoding a million leases never holds up a request; a save the
// throttle skips is kept as one trailing save that runs when the minute is
// over. All writes, the worker's and the forced one, take the snapshot and
// write it under one lock, so a later snapshot is never overwritten by an
// earlier one.
#include "services/persistence/lease_store.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/utc_time.h"
#include "platform/platform.h"
#include "services/logger/logger.h"
#include "services/persistence/saved_form.h"

namespace corvane::persistence {
namespace {

namespace fs = std::filesystem;
using models::FloatingLicense;

constexpr size_t kReadChunkBytes = 1 << 20;

// The decoded leases, kept until the whole text has decoded, packed as the
// table keeps them so a million of them cost little more than the table.
// Held in blocks of fixed size so that they are never moved again while
// the list grows.
class DecodedLeases {
 public:
  void Add(repository::PackedLease&& r) {
    if (blocks_.empty() || blocks_.back().size() == kBlock) {
      blocks_.emplace_back().reserve(kBlock);
    }
    offline_ += r.Offline();
    ++size_;
    blocks_.back().push_back(std::move(r));
  }
  size_t size() const { return size_; }
  size_t offline() const { return offline_; }
  template <typename F>
  void ForEach(F&& f) {
    for (auto& block : blocks_) {
      for (repository::PackedLease& r : block) f(r);
    }
  }

 private:
  static constexpr size_t kBlock = 4096;
  std::vector<std::vector<repository::PackedLease>> blocks_;
  size_t size_ = 0;
  size_t offline_ = 0;
};

// Reads and decodes the saved list, keeping the leases that are live at
// `now`, in saved order. No file is not an error: there is nothing to
// restore.
Status<> ReadSaved(const fs::path& file, int64_t now, DecodedLeases* live) {
  std::error_code ec;
  fs::file_status st = fs::status(file, ec);
  if (st.type() == fs::file_type::not_found) return OkStatus();
  if (ec) return Error{"cannot be read: " + ec.message()};
  if (!fs::is_regular_file(st)) return Error{"is not a regular file"};
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return Error{"cannot be opened: " + std::generic_category().message(errno)};
  }
  // The record is left to the reader, which reuses its strings' room.
  SavedFormReader reader([now, live](FloatingLicense&& r) {
    if (r.IsValid && !r.IsExpired(now)) live->Add(repository::PackedLease(r));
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

// Moves a saved list that cannot be used out of the way, so the next save
// does not overwrite what an administrator may still want to recover.
void SetAside(const fs::path& file, int64_t now, const std::string& why) {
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
  fs::rename(file, aside, ec);
  if (ec) {
    logger::LogWarning(
        "The saved floating licenses", file.string(), why,
        "- nothing restored; moving the file aside failed:", ec.message());
    return;
  }
  logger::LogWarning("The saved floating licenses", file.string(), why,
                     "- nothing restored; the file was moved to",
                     aside.string());
}

}  // namespace

std::string EncodeLiveLeases(repository::LeaseTable& table, size_t chunk_slots,
                             size_t expected_bytes) {
  std::string out;
  // Some room over the last size, as the list may have grown since: growing
  // a text of hundreds of megabytes step by step copies it over and over.
  out.reserve(expected_bytes + expected_bytes / 8);
  out.push_back('[');
  auto append = [&out](const FloatingLicense& r) {
    if (out.size() > 1) out.push_back(',');
    AppendFloatingLicense(r, &out);
  };
  // The time is read under the lock, as every table operation does: with an
  // earlier time a lease that lapsed just before the snapshot and its
  // successor for the same key would both count as live.
  int64_t now = 0;
  const bool begun = table.WithLock([&now](repository::LeaseSlots& slots) {
    now = clock::Now();
    return slots.BeginSnapshot();
  });
  if (!begun) {  // another snapshot is running: copy in one holding
    for (const FloatingLicense& r : table.GetFloatingLicenses()) append(r);
    out.push_back(']');
    return out;
  }
  // Ends the snapshot even when encoding runs out of memory.
  struct End {
    repository::LeaseTable& table;
    ~End() {
      table.WithLock([](repository::LeaseSlots& s) { s.EndSnapshot(); });
    }
  } end{table};
  std::vector<repository::PackedLease> chunk;
  for (bool more = true; more;) {
    more = table.WithLock([&](repository::LeaseSlots& slots) {
      return slots.CopySnapshot(std::max<size_t>(chunk_slots, 1), now, &chunk);
    });
    // Unpacked and encoded outside the lock: only the packed copies are
    // made while it is held.
    for (const repository::PackedLease& r : chunk) append(r.Unpack());
    chunk.clear();
  }
  out.push_back(']');
  return out;
}

LeaseStore::LeaseStore(repository::LeaseTable& table,
                       std::filesystem::path file)
    : table_(table), file_(std::move(file)) {
  worker_ = std::thread([this] { RunWorker(); });
}

LeaseStore::~LeaseStore() { Stop(); }

void LeaseStore::SaveFloatingLicenses(bool force) {
  const int64_t now = clock::Now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!force) {
      if (stopping_) return;
      if (clock::SaturatingSub(now, last_save_at_) <= kSaveIntervalSeconds) {
        // The worker now has a deadline to wait for.
        if (!std::exchange(trailing_, true)) wake_.notify_one();
        return;
      }
      save_queued_ = true;
      wake_.notify_one();
    } else {
      // The snapshot below is newer than any save queued so far.
      save_queued_ = false;
    }
    last_save_at_ = now;
    trailing_ = false;
  }
  if (force) WriteSnapshot();
}

bool LeaseStore::TrailingDue(int64_t now) const {
  return trailing_ &&
         clock::SaturatingSub(now, last_save_at_) > kSaveIntervalSeconds;
}

bool LeaseStore::IdleLocked() const {
  return stopping_ ||
         (!save_queued_ && !writing_ && !TrailingDue(clock::Now()));
}

void LeaseStore::RunWorker() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    const int64_t now = clock::Now();
    if (TrailingDue(now)) {
      trailing_ = false;
      last_save_at_ = now;
      save_queued_ = true;
    }
    if (save_queued_) {
      save_queued_ = false;
      writing_ = true;
      lock.unlock();
      WriteSnapshot();
      lock.lock();
      writing_ = false;
      continue;
    }
    idle_.notify_all();
    if (!trailing_) {
      wake_.wait(lock);
      continue;
    }
    // Whole seconds until the throttle opens; at most a window, so a clock
    // that jumps is noticed.
    int64_t wait = clock::SaturatingSub(
        clock::SaturatingAdd(last_save_at_, kSaveIntervalSeconds + 1), now);
    wait = std::clamp<int64_t>(wait, 1, kSaveIntervalSeconds + 1);
    wake_.wait_for(lock, std::chrono::seconds(wait));
  }
  idle_.notify_all();
}

void LeaseStore::WriteSnapshot() {
  std::lock_guard<std::mutex> one_at_a_time(save_mu_);
  Status<> written;
  try {
    std::string text =
        EncodeLiveLeases(table_, kSnapshotChunkSlots, last_text_bytes_);
    last_text_bytes_ = text.size();
    written = platform::ReplaceFileDurably(file_, text);
  } catch (const std::exception& e) {
    // Out of memory while encoding: the save fails, the server goes on.
    written = Error{std::string("encoding failed: ") + e.what()};
  }
  if (!written.ok()) {
    logger::LogError("Saving the floating licenses to", file_.string(),
                     "failed:", written.error().message);
  }
  std::lock_guard<std::mutex> lock(mu_);
  last_status_ = std::move(written);
}

Status<> LeaseStore::LastSaveStatus() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_status_;
}

void LeaseStore::WaitUntilIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  wake_.notify_all();  // the worker re-reads the clock
  idle_.wait(lock, [this] { return IdleLocked(); });
}

void LeaseStore::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    save_queued_ = false;
    trailing_ = false;
  }
  wake_.notify_all();
  std::lock_guard<std::mutex> joining(join_mu_);
  if (worker_.joinable()) worker_.join();
}

void LeaseStore::RestoreFloatingLicenses() {
  if (restore_started_.exchange(true)) return;
  const int64_t now = clock::Now();
  FillTable(now);
  platform::ReleaseFreedMemory();
  restored_.store(true, std::memory_order_release);
}

void LeaseStore::FillTable(int64_t now) {
  DecodedLeases live;
  Status<> read = ReadSaved(file_, now, &live);
  if (!read.ok()) {
    SetAside(file_, now, read.error().message);
    live = {};
  } else {
    std::error_code ec;
    uintmax_t bytes = fs::file_size(file_, ec);
    std::lock_guard<std::mutex> hold(save_mu_);
    if (!ec) last_text_bytes_ = static_cast<size_t>(bytes);
  }
  // Before the server listens, so one lock holding costs nobody anything.
  table_.WithLock([&](repository::LeaseSlots& slots) {
    slots.Reserve(slots.size() + live.size(), live.offline());
    for (bool offline : {true, false}) {
      live.ForEach([&](repository::PackedLease& r) {
        if (r.Offline() != offline) return;
        slots.CreateFloatingLicense(std::move(r), now);
      });
    }
  });
}

}  // namespace corvane::persistence
