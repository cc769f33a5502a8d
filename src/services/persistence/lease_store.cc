// Save scheduling and the start-up restore. Throttled saves run on one
// background worker, so encoding a million leases never holds up a request;
// all writes, the worker's and the forced one, take the snapshot and write
// it under save_mu_.
#include "services/persistence/lease_store.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/clock.h"
#include "common/path_text.h"
#include "platform/platform.h"
#include "services/logger/logger.h"
#include "services/metrics/server_metrics.h"
#include "services/persistence/restore.h"

namespace corvane::persistence {

namespace fs = std::filesystem;

namespace {

PersistenceFiles SavedListOnly(const fs::path& file) {
  PersistenceFiles files(file.parent_path());
  files.saved = file;
  return files;
}

}  // namespace

LeaseStore::LeaseStore(repository::LeaseTable& table, const fs::path& directory,
                       bool journal, uint64_t journal_max_bytes)
    : table_(table),
      files_(directory),
      journal_on_(journal),
      journal_max_bytes_(journal_max_bytes) {
  worker_ = std::thread([this] { RunWorker(); });
}

LeaseStore::LeaseStore(repository::LeaseTable& table, const fs::path& file)
    : table_(table),
      files_(SavedListOnly(file)),
      journal_on_(false),
      journal_max_bytes_(0) {
  worker_ = std::thread([this] { RunWorker(); });
}

LeaseStore::~LeaseStore() { Stop(); }

void LeaseStore::SaveFloatingLicenses(bool force) {
  const int64_t now = clock::Now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!force) {
      if (stopping_) return;
      const bool had_trailing = throttle_.TrailingDueAt().has_value();
      if (!throttle_.Changed(now)) {
        // The worker now has a deadline to wait for.
        if (!had_trailing) cv_.notify_all();
        return;
      }
      save_queued_ = true;
      cv_.notify_all();
      return;
    }
    // The snapshot below is newer than any save queued so far.
    save_queued_ = false;
    throttle_.Saved(now);
  }
  (void)WriteSnapshot();
  // At shut-down: the journal's new file and the removal of the covered
  // one are done before the process ends.
  if (journal_) journal_->WaitUntilCommitted();
}

void LeaseStore::JournalFull() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return;
  // A save like the throttle's own: its snapshot, taken after this, holds
  // every change so far, so it also stands for a trailing save that waits,
  // and the next throttled one comes a minute after it. Saves never
  // overlap: requests while one waits to start are that one.
  throttle_.Saved(clock::Now());
  save_queued_ = true;
  cv_.notify_all();
}

bool LeaseStore::IdleLocked() const {
  if (stopping_) return true;
  if (save_queued_ || writing_) return false;
  auto due = throttle_.TrailingDueAt();
  return !due || clock::Now() < *due;
}

void LeaseStore::RunWorker() {
  // Encoding a million leases takes a second of CPU: requests come first.
  platform::LowerThisThreadPriority();
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    const int64_t now = clock::Now();
    if (throttle_.TakeTrailing(now)) save_queued_ = true;
    if (save_queued_) {
      save_queued_ = false;
      writing_ = true;
      lock.unlock();
      (void)WriteSnapshot();
      lock.lock();
      writing_ = false;
      continue;
    }
    cv_.notify_all();  // idle, for WaitUntilIdle
    auto due = throttle_.TrailingDueAt();
    if (!due) {
      cv_.wait(lock);
      continue;
    }
    // Whole seconds until the throttle opens; at most a window, so a clock
    // that jumps is noticed.
    int64_t wait = clock::SaturatingSub(*due, now);
    wait = std::clamp<int64_t>(wait, 1, kSaveIntervalSeconds + 1);
    cv_.wait_for(lock, std::chrono::seconds(wait));
  }
  cv_.notify_all();
}

Status<> LeaseStore::WriteSnapshot() {
  std::lock_guard<std::mutex> one_at_a_time(save_mu_);
  const auto began = std::chrono::steady_clock::now();
  const Status<> written = StreamSnapshot();
  metrics::ServerMetrics& m = metrics::Server();
  m.SaveDuration.ObserveNanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now() - began)
          .count());
  m.LastSaveAt.Set(clock::Now());
  if (written.ok()) {
    m.LastSaveSuccess.Set(clock::Now());
    if (journal_) journal_->SaveWritten();
  } else {
    m.SaveFailures.Add();
    logger::LogError("Saving the floating licenses to",
                     path_text::PathToUtf8(files_.saved),
                     "failed:", written.error().message);
  }
  std::lock_guard<std::mutex> lock(mu_);
  last_status_ = written;
  return written;
}

Status<> LeaseStore::StreamSnapshot() {
  try {
    // Opened before the snapshot, so that a list that cannot be written is
    // not encoded for nothing.
    auto replacement = platform::DurableReplacement::Open(files_.saved);
    if (!replacement.ok()) return replacement.error();
    Journal* journal = journal_.get();
    Status<> streamed = StreamLiveLeases(
        table_,
        [&replacement](std::string_view piece) {
          return replacement->Write(piece);
        },
        kSnapshotChunkSlots,
        [journal] {
          if (journal != nullptr) journal->StartNewFile();
        });
    if (!streamed.ok()) return streamed;
    return replacement->Commit();
  } catch (const std::exception& e) {
    // Out of memory while encoding: the save fails (the replacement removes
    // its temp file), the server goes on.
    return Error{std::string("encoding failed: ") + e.what()};
  }
}

void LeaseStore::WhenDurable(uint64_t seq, std::function<void()> done) {
  if (!journal_) {
    done();
    return;
  }
  journal_->WhenDone(seq, std::move(done));
}

bool LeaseStore::Durable(uint64_t seq) const {
  return !journal_ || journal_->Done(seq);
}

bool LeaseStore::Written(uint64_t seq) const {
  return !journal_ || journal_->Written(seq);
}

Status<> LeaseStore::LastSaveStatus() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_status_;
}

Status<> LeaseStore::LastJournalStatus() const {
  if (!journal_) return {};
  return journal_->LastStatus();
}

void LeaseStore::WaitUntilIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.notify_all();  // the worker re-reads the clock
  cv_.wait(lock, [this] { return IdleLocked(); });
}

void LeaseStore::Stop() {
  std::call_once(stop_once_, [this] {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      save_queued_ = false;
      throttle_.Clear();
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
    if (journal_) journal_->Stop();
  });
}

void LeaseStore::RestoreFloatingLicenses() {
  std::call_once(restore_once_, [this] {
    const int64_t now = clock::Now();
    RestoreReport report = RestoreLeases(table_, files_, now);
    platform::ReleaseFreedMemory();
    if (journal_on_) {
      journal_ = std::make_unique<Journal>(files_, journal_max_bytes_,
                                           [this] { JournalFull(); });
      journal_->Start(report.journal_end);
      // Nothing changes the table yet: the server is not listening.
      table_.WithLock(
          [this](repository::LeaseSlots& s) { s.SetChanges(journal_.get()); });
    }
    if (!journal_on_ && report.journal_found) {
      // Left by a run with the journal on: saved now, no longer needed.
      {
        std::lock_guard<std::mutex> lock(mu_);
        throttle_.Saved(now);
      }
      if (WriteSnapshot().ok()) {
        std::error_code ec;
        fs::remove(files_.covered, ec);
        fs::remove(files_.journal, ec);
      }
    }
    restored_.store(true, std::memory_order_release);
  });
}

}  // namespace corvane::persistence
