// The journal's queue and commit thread. Appends come from request threads
// (and the sweep) under the table lock, so the records are in the order of
// the changes; they only copy bytes into the queue. The commit thread takes
// the whole queue, writes it with one call after the last record (into
// reserved space, growing that first when it is short), syncs, and then
// releases every answer that waited for those records.
#include "services/persistence/journal.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "common/path_text.h"
#include "platform/platform.h"
#include "platform/private_files.h"
#include "services/logger/logger.h"
#include "services/metrics/server_metrics.h"
#include "services/persistence/journal_record.h"

namespace corvane::persistence {
namespace {

namespace fs = std::filesystem;

// Writes zeros over [from, to) of `file`, a piece at a time.
Status<> WriteZeros(platform::NativeFile file, uint64_t from, uint64_t to) {
  static const std::string* const zeros = new std::string(64 << 10, '\0');
  while (from < to) {
    const uint64_t n = std::min<uint64_t>(to - from, zeros->size());
    Status<> status =
        platform::WriteAt(file, from, std::string_view(*zeros).substr(0, n));
    if (!status.ok()) return status;
    from += n;
  }
  return {};
}

}  // namespace

PersistenceFiles::PersistenceFiles(const fs::path& dir)
    : directory(dir),
      saved(dir / "floating_licenses.json"),
      journal(dir / "floating_licenses.journal"),
      covered(dir / "floating_licenses.journal.old") {}

Journal::Journal(PersistenceFiles files, uint64_t max_bytes,
                 std::function<void()> full)
    : files_(std::move(files)),
      max_bytes_(max_bytes),
      full_(std::move(full)),
      full_at_(max_bytes) {}

Journal::~Journal() { Stop(); }

void Journal::Start(std::optional<uint64_t> known_end) {
  Status<> opened = OpenFile(known_end);
  NoteOutcome(opened);
  {
    std::lock_guard<std::mutex> lock(mu_);
    last_status_ = std::move(opened);
  }
  thread_ = std::thread([this] { RunCommits(); });
}

void Journal::Stop() {
  std::call_once(stop_once_, [this] {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    work_.notify_all();
    if (thread_.joinable()) thread_.join();
    platform::CloseFile(file_);
    file_ = platform::kNoFile;
    std::vector<std::pair<uint64_t, std::function<void()>>> waiting;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
      done_ = appended_;
      waiting.swap(waiters_);
    }
    committed_.notify_all();
    for (auto& waiter : waiting) waiter.second();
  });
}

template <typename Encode>
uint64_t Journal::Append(Encode&& encode) {
  uint64_t seq = 0;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return 0;
    if (queue_.empty() || queue_.back().op != Op::kRecords) {
      queue_.push_back({Op::kRecords, {}});
    }
    encode(&queue_.back().bytes);
    seq = ++appended_;
    ++queued_records_;
    // Only a thread that sleeps for want of work, or one that gathers a
    // group that is now whole, is woken: a wake per record would cost a
    // system call each.
    if (thread_state_ == ThreadState::kIdle) {
      thread_state_ = ThreadState::kBusy;
      wake = true;
    } else if (thread_state_ == ThreadState::kGathering &&
               queued_records_ == gather_target_) {
      wake = true;
    }
  }
  // Woken after the lock is let go: a thread woken while it is held would
  // at once wait for it, two more switches on a busy core.
  if (wake) work_.notify_one();
  return seq;
}

uint64_t Journal::Stored(const repository::PackedLease* before,
                         const repository::PackedLease& after) {
  if (before != nullptr && before->SameExceptAddressAndTimes(after)) {
    // A renew, or a take that refreshed a lease: small, as most are.
    return Append([&after](std::string* out) {
      AppendExtendedRecord(after.Id(), after.Ip(), after.UpdatedAt(),
                           after.ExpiresAt(), out);
    });
  }
  return Append([&after](std::string* out) { AppendStoredRecord(after, out); });
}

uint64_t Journal::Dropped(std::string_view id) {
  return Append([id](std::string* out) {
    AppendDroppedRecord(Change::kDropped, id, out);
  });
}

void Journal::Swept(std::string_view id) {
  Append(
      [id](std::string* out) { AppendDroppedRecord(Change::kSwept, id, out); });
}

bool Journal::Done(uint64_t seq) const {
  std::lock_guard<std::mutex> lock(mu_);
  return seq <= done_ || stopped_;
}

bool Journal::Written(uint64_t seq) const {
  std::lock_guard<std::mutex> lock(mu_);
  return seq <= written_;
}

void Journal::WhenDone(uint64_t seq, std::function<void()> done) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (seq > done_ && !stopped_) {
      waiters_.emplace_back(seq, std::move(done));
      return;
    }
  }
  done();
}

void Journal::StartNewFile() { QueueFileStep(Op::kNewFile); }

void Journal::SaveWritten() { QueueFileStep(Op::kRemoveCovered); }

void Journal::QueueFileStep(Op op) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return;
  queue_.push_back({op, {}});
  // A thread that gathers a group goes on gathering: the step joins it.
  if (thread_state_ == ThreadState::kIdle) thread_state_ = ThreadState::kBusy;
  work_.notify_one();
}

Status<> Journal::LastStatus() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_status_;
}

void Journal::WaitUntilCommitted() {
  std::unique_lock<std::mutex> lock(mu_);
  // What is queued goes with the next commit; what was taken, with the
  // commit that runs now, which may still turn to a new file or remove the
  // covered one though its records are done.
  const uint64_t target = queue_.empty() ? taken_ : taken_ + 1;
  work_.notify_one();
  committed_.wait(lock, [&] { return stopped_ || finished_ >= target; });
}

void Journal::RunCommits() {
  platform::WaitForTurnWhenWoken();
  std::unique_lock<std::mutex> lock(mu_);
  Group group;
  while (WaitForWork(lock)) {
    GatherGroup(lock, group);
    std::vector<Queued> ops;
    ops.swap(queue_);
    ++taken_;
    const uint64_t upto = appended_;
    lock.unlock();
    Status<> status = CommitAndReport(ops);
    lock.lock();
    Finish(lock, upto, std::move(status));
  }
}

bool Journal::WaitForWork(std::unique_lock<std::mutex>& lock) {
  thread_state_ = ThreadState::kIdle;
  const auto has_work = [this] { return !queue_.empty() || stopping_; };
  if (Dropping() || !unwritten_.empty()) {
    // Records wait for the disk, or are dropped until a save holds them:
    // the disk is tried again now and then, so that once it works they are
    // written (or the save comes) at once though no change does.
    work_.wait_for(lock, kRetryInterval, has_work);
  } else {
    work_.wait(lock, has_work);
  }
  thread_state_ = ThreadState::kBusy;
  return !queue_.empty() || !stopping_;  // else everything is committed
}

void Journal::GatherGroup(std::unique_lock<std::mutex>& lock, Group& group) {
  // A sync costs tens of microseconds of CPU however little it writes:
  // under load the records of the next moments join this commit, until as
  // many have come as the largest recent commit took (clients that wait for
  // their answers send no more before it) or the interval is over. After a
  // quiet spell the first record goes out at once. Records that come before
  // this thread's turn join too, so the groups grow to all the clients
  // there are.
  const Group::Clock::time_point open_at = group.last_sync + kMinSyncInterval;
  if (Group::Clock::now() < open_at) {
    thread_state_ = ThreadState::kGathering;
    gather_target_ = std::max<uint64_t>(1, group.largest);
    work_.wait_until(lock, open_at, [this] {
      return stopping_ || queued_records_ >= gather_target_;
    });
    thread_state_ = ThreadState::kBusy;
  }
  group.last_sync = Group::Clock::now();
  // The largest group fades by an eighth a commit, so a load that eases is
  // not kept waiting for clients that have gone.
  group.largest = std::max(queued_records_, group.largest - group.largest / 8);
  queued_records_ = 0;
}

Status<> Journal::CommitAndReport(std::vector<Queued>& ops) {
  using Clock = std::chrono::steady_clock;
  const auto began = Clock::now();
  // Only commits that carry records are timed and counted; a pass that
  // only turns to a new file or removes the covered one writes no change.
  const bool records = std::any_of(
      ops.begin(), ops.end(), [](auto& q) { return q.op == Op::kRecords; });
  const DiskState was = disk_;
  Status<> status = Commit(ops);
  NoteOutcome(status);
  // Before the commit counts as done: whoever saw it done sees the save it
  // set off queued.
  const bool save_asked =
      disk_ == DiskState::kSaveAsked && was != DiskState::kSaveAsked;
  if ((PassedBound() || save_asked) && full_) full_();
  metrics::ServerMetrics& m = metrics::Server();
  if (records) {
    m.JournalCommitDuration.ObserveNanos(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() -
                                                             began)
            .count());
  }
  m.JournalBytes.Set(static_cast<int64_t>(size_));
  if (!status.ok() && records) m.JournalFailures.Add();
  return status;
}

void Journal::Finish(std::unique_lock<std::mutex>& lock, uint64_t upto,
                     Status<> status) {
  done_ = upto;
  if (status.ok()) written_ = upto;
  last_status_ = std::move(status);
  std::vector<std::function<void()>> ready;
  auto waiting = waiters_.begin();
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->first <= done_) {
      ready.push_back(std::move(it->second));
    } else {
      *waiting++ = std::move(*it);
    }
  }
  waiters_.erase(waiting, waiters_.end());
  ++finished_;
  committed_.notify_all();
  lock.unlock();
  for (auto& open : ready) open();
  lock.lock();
}

Status<> Journal::Commit(std::vector<Queued>& ops) {
  for (Queued& q : ops) {
    switch (q.op) {
      case Op::kRecords:
        if (Dropping()) break;
        if (unwritten_.empty()) {
          unwritten_.swap(q.bytes);
        } else {
          unwritten_ += q.bytes;
        }
        break;
      case Op::kNewFile:
        // What cannot be written now goes to the new file: records a save
        // already holds replay to the same leases.
        (void)Flush();
        RotateFile();
        break;
      case Op::kRemoveCovered:
        RemoveCovered();
        break;
    }
  }
  return Flush();
}

Status<> Journal::Flush() {
  if (Dropping()) return TryDisk();
  if (unwritten_.empty()) return {};
  Status<> status;
  if (file_ == platform::kNoFile) status = OpenFile();
  const uint64_t end = size_ + unwritten_.size();
  uint64_t reserved = reserved_;
  if (status.ok() && end > reserved_) {
    // The file grows a step at a time, not at each commit; the same sync
    // below makes the zeros and the records durable.
    reserved = (end + kJournalReserveStep - 1) / kJournalReserveStep *
               kJournalReserveStep;
    status = WriteZeros(file_, reserved_, reserved);
  }
  if (status.ok()) {
    // At the known end: a write that failed half-way is written over.
    status = platform::WriteAt(file_, size_, unwritten_);
  }
  if (status.ok()) status = platform::SyncData(file_);
  if (status.ok()) {
    size_ = end;
    reserved_ = reserved;
    unwritten_.clear();
    return status;
  }
  if (unwritten_.size() > kMaxUnwrittenJournalBytes) {
    std::string().swap(unwritten_);
    disk_ = DiskState::kDropping;
  }
  return status;
}

Status<> Journal::TryDisk() {
  Status<> status;
  if (file_ == platform::kNoFile) status = OpenFile();
  // What failed is tried: the file takes a step more past its records
  // (once; later tries write a page over those zeros).
  const uint64_t want = size_ + kJournalReserveStep;
  if (status.ok()) {
    status = reserved_ < want ? WriteZeros(file_, reserved_, want)
                              : WriteZeros(file_, size_, size_ + 4096);
  }
  if (status.ok()) status = platform::SyncData(file_);
  if (!status.ok()) {
    disk_ = DiskState::kDropping;  // asked again once the disk works
    return status;
  }
  reserved_ = std::max(reserved_, want);
  disk_ = DiskState::kSaveAsked;
  return Error{"changes past the bound of unwritten records wait for a save"};
}

Status<> Journal::OpenFile(std::optional<uint64_t> known_end) {
  auto opened =
      platform::OpenForUpdate(files_.journal, platform::kPrivateFileMode);
  if (!opened) return opened.error();
  file_ = *opened;
  Status<> status = FindEnd(known_end);
  if (!status.ok()) {
    platform::CloseFile(file_);
    file_ = platform::kNoFile;
  }
  return status;
}

Status<> Journal::FindEnd(std::optional<uint64_t> known_end) {
  if (known_end && *known_end >= kJournalMagic.size()) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(files_.journal, ec);
    if (!ec && size >= *known_end) {
      size_ = *known_end;
      reserved_ = size;
      return {};
    }
  }
  // Not the file's size: the zeros reserved after the records, or a torn
  // record that a crash or a failed write left, may follow them.
  auto scanned = ScanJournalFile(files_.journal, [](const JournalRecord&) {});
  if (!scanned) return scanned.error();
  const ScanResult& scan = *scanned;
  std::error_code ec;
  const uintmax_t file_size = fs::file_size(files_.journal, ec);
  if (ec) return Error{"cannot be read: " + ec.message()};
  if (scan.good_bytes < kJournalMagic.size()) {
    // New (or cut before its header was whole): the header first.
    Status<> status = platform::WriteAt(file_, 0, kJournalMagic);
    if (status.ok()) {
      status = platform::TruncateFile(file_, kJournalMagic.size());
    }
    if (status.ok()) status = platform::SyncData(file_);
    if (!status.ok()) return status;
    size_ = reserved_ = kJournalMagic.size();
    platform::SyncDirectory(files_.directory);
    return {};
  }
  size_ = scan.good_bytes;
  reserved_ = std::max<uint64_t>(file_size, size_);
  if (scan.end == ScanEnd::kClean) return {};
  // Zeros over the rest, so that a replay never stops at it in front of
  // the records that go after the valid ones.
  Status<> status = WriteZeros(file_, size_, reserved_);
  if (status.ok()) status = platform::SyncData(file_);
  return status;
}

void Journal::RotateFile() {
  std::error_code ec;
  const bool covered = fs::exists(fs::symlink_status(files_.covered, ec));
  // A save that failed left it: this save keeps the current file and
  // removes the covered one when it is written.
  if (covered && !Dropping()) {
    kept_file_ = true;
    return;
  }
  if (file_ != platform::kNoFile) {
    platform::CloseFile(file_);
    file_ = platform::kNoFile;
  }
  if (covered) {
    // Records were dropped from the current file, so past them it restores
    // nothing true; this save holds all of it, and the changes after its
    // snapshot go to a new file, not after the gap.
    fs::remove(files_.journal, ec);
  } else {
    fs::rename(files_.journal, files_.covered, ec);
  }
  if (ec) return;  // the current file goes on; it is opened again
  // Not yet written: the next commit tells.
  if (Dropping()) disk_ = DiskState::kFailing;
  // The new file has no records yet, whether it opens now or later.
  size_ = reserved_ = 0;
  full_at_ = max_bytes_;
  platform::SyncDirectory(files_.directory);
  (void)OpenFile();  // else at the next commit
}

void Journal::RemoveCovered() {
  std::error_code ec;
  if (fs::remove(files_.covered, ec)) {
    platform::SyncDirectory(files_.directory);
  }
  // A save that kept the file (after saves that failed) does not start the
  // journal over: a file past the bound asks for the next one at once.
  if (kept_file_ && !fs::exists(fs::symlink_status(files_.covered, ec))) {
    kept_file_ = false;
    full_at_ = std::min(full_at_, max_bytes_);
  }
}

bool Journal::PassedBound() {
  if (max_bytes_ == 0 || !full_ || size_ < full_at_) return false;
  // Asked again only after as many bytes more: while saves fail (and the
  // file goes on), they are not tried back to back.
  full_at_ = size_ + std::min(max_bytes_, UINT64_MAX - size_);
  return true;
}

void Journal::NoteOutcome(const Status<>& status) {
  if (!status.ok()) {
    if (disk_ == DiskState::kWriting) {
      logger::LogError("Writing the floating license journal",
                       path_text::PathToUtf8(files_.journal),
                       "failed:", status.error().message,
                       "- the changes are kept in memory");
    }
    if (disk_ == DiskState::kWriting) disk_ = DiskState::kFailing;
    return;
  }
  if (disk_ != DiskState::kWriting) {
    logger::LogInfo("The floating license journal",
                    path_text::PathToUtf8(files_.journal), "is written again");
    disk_ = DiskState::kWriting;
  }
}

}  // namespace corvane::persistence
