// The lease journal: every change of the lease table is appended to
// floating_licenses.journal before the request that made it is answered,
// so a crash loses nothing that was acknowledged. Records of concurrent
// requests go out in one write and one sync on the journal's own thread
// (group commit); a request's answer waits for its record without holding
// a server thread.
//
// The saved list is the checkpoint. When a save fixes its snapshot, later
// records go to a new file and the current one becomes the covered file
// (floating_licenses.journal.old), removed once the save is written. A save
// that fails leaves the covered file in place; the next save then keeps
// writing the current file and removes the covered one when it succeeds.
// Replaying records that a save already holds gives the same leases again,
// so a crash between the save and the removal loses nothing. A file whose
// records pass a size bound asks for a save early, so that the journal
// stays bounded however many changes come between the minute's saves.
//
// What an answer means: the table operation that made a change answers its
// record's number, and the change is answered once that record is on disk,
// or once its write failed. With persistence.onJournalFailure: serve the
// failed one is answered from memory; its record waits for the disk (tried
// each second) and is written when it works, so only a crash before then
// loses it. With refuse the controller asks Written() and answers 503 and
// undoes the change instead; the undo's record follows the failed one, so
// a replay of both gives the lease as it was. Past the bound of unwritten
// records they are dropped: commits report failures until the disk works,
// a save (which holds every change) is then asked for at once, and its new
// file takes the changes after its snapshot.
//
// The file grows ahead of its records: zeros are written a step at a time
// past the last record (see journal_record.h), so most commits overwrite
// space the file already has, and their sync has no change of the file's
// size to carry.
#ifndef CORVANE_SERVICES_PERSISTENCE_JOURNAL_H_
#define CORVANE_SERVICES_PERSISTENCE_JOURNAL_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/file_io.h"
#include "repository/lease_table.h"

namespace corvane::persistence {

// The files of the persistence directory.
struct PersistenceFiles {
  explicit PersistenceFiles(const std::filesystem::path& directory);
  std::filesystem::path directory;
  std::filesystem::path saved;    // floating_licenses.json
  std::filesystem::path journal;  // floating_licenses.journal
  std::filesystem::path covered;  // floating_licenses.journal.old
};

// While the disk fails, records wait in memory for the next try, up to
// this many bytes; past it they are dropped, the file holds what came
// before, and the next save (which holds every change) starts a new file
// (in place of the current one when a failed save left the covered file).
// Until then every commit reports a failure, and the first that finds the
// disk working again asks for that save.
inline constexpr size_t kMaxUnwrittenJournalBytes = 64 << 20;

// While records wait for the disk (or are dropped), it is tried at least
// this often, so that they are written (or the save that holds them comes)
// as soon as it works again.
inline constexpr std::chrono::milliseconds kRetryInterval{1000};

// The space reserved ahead of the records grows by this much (a commit
// larger than that takes as many steps as it needs), to a multiple of it.
inline constexpr uint64_t kJournalReserveStep = 1 << 20;

// Commits start at most this often unless a group is whole: a record that
// comes within this time of the last commit's start waits, and goes out
// with the others that came meanwhile.
inline constexpr std::chrono::microseconds kMinSyncInterval{1000};

class Journal final : public repository::TableChanges {
 public:
  // `full` is called on the commit thread, no lock of the journal held,
  // after a commit that took the current file's records to `max_bytes` or
  // past (0: never), before that commit counts as done; and again at each
  // `max_bytes` more while that file goes on. A new file starts the count
  // again.
  explicit Journal(PersistenceFiles files, uint64_t max_bytes = 0,
                   std::function<void()> full = nullptr);
  ~Journal() override;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Opens the current file (creating it when missing) to append after its
  // last valid record, and starts the commit thread. A file that cannot be
  // opened is logged and tried again at each commit; the server serves on.
  // `known_end`: where its records end with only zeros after them, when the
  // restore has just read it (else the file is read to find out).
  void Start(std::optional<uint64_t> known_end = std::nullopt);
  // Commits what is queued, then ends the commit thread. Later changes are
  // not written; waits for them end at once.
  void Stop();

  // repository::TableChanges: called under the table lock. Each answers
  // its record's number (from 1 in append order), 0 once stopped.
  uint64_t Stored(const repository::PackedLease* before,
                  const repository::PackedLease& after) override;
  uint64_t Dropped(std::string_view id) override;
  void Swept(std::string_view id) override;
  // True once record `seq` is on disk, or its write failed.
  bool Done(uint64_t seq) const;
  // True once record `seq` is on disk (a record whose write failed may get
  // there with a later commit).
  bool Written(uint64_t seq) const;
  // Calls `done` once Done(seq): at once on this thread, or later on the
  // commit thread.
  void WhenDone(uint64_t seq, std::function<void()> done);

  // Under the table lock, when a save fixes its snapshot: later records go
  // to a new file. Skipped while a covered file is still there.
  void StartNewFile();
  // After that save has been written: the covered file is removed.
  void SaveWritten();

  // The outcome of the most recent commit; ok before the first.
  Status<> LastStatus() const;
  // Returns once what was queued before the call (records, new files,
  // removals) has been committed or has failed.
  void WaitUntilCommitted();

 private:
  enum class Op { kRecords, kNewFile, kRemoveCovered };
  // The file as the commit thread found it at its last commit, and its
  // transitions (only that thread makes them):
  //   kWriting -> kFailing     a commit failed (logged once); its records
  //                            wait in memory, tried again each second
  //   kWriting, kFailing -> kDropping  a failed write left more records
  //                            waiting than the bound: they are let go
  //   kDropping -> kSaveAsked  a try found the disk working: a save is
  //                            asked for, once, on this transition
  //   kSaveAsked -> kDropping  a try failed again before the save came
  //   kDropping, kSaveAsked -> kFailing  the save's new file: the records
  //                            after its snapshot are kept again, and the
  //                            next commit tells whether they are written
  //   kFailing -> kWriting     a commit was written (logged once)
  enum class DiskState { kWriting, kFailing, kDropping, kSaveAsked };
  // What the commit thread does, for the appends that decide whether to
  // wake it (under mu_): kIdle, it waits for work (the next append or file
  // step wakes it and makes it kBusy); kGathering, it waits for the rest of
  // a group (the append that makes the group whole wakes it); kBusy, it
  // commits, and what comes meanwhile goes with the next commit.
  enum class ThreadState { kBusy, kIdle, kGathering };
  struct Queued {
    Op op = Op::kRecords;
    std::string bytes;
  };
  // The commit thread's pacing of its syncs.
  struct Group {
    using Clock = std::chrono::steady_clock;
    Clock::time_point last_sync = Clock::now() - kMinSyncInterval;
    uint64_t largest = 0;  // records a recent commit took, at most
  };

  // Appends a record that `encode` writes and answers its number; the table
  // lock is held.
  template <typename Encode>
  uint64_t Append(Encode&& encode);
  void QueueFileStep(Op op);
  // The commit thread: each pass waits for work, gathers a group, takes
  // the queue, commits it without the lock, then releases its waiters.
  void RunCommits();
  // False once stopping with nothing queued.
  bool WaitForWork(std::unique_lock<std::mutex>& lock);
  void GatherGroup(std::unique_lock<std::mutex>& lock, Group& group);
  // Commit, then its outcome logged, the save it calls for and its metrics.
  Status<> CommitAndReport(std::vector<Queued>& ops);
  // Records up to `upto` are done; their waiters are called without the
  // lock.
  void Finish(std::unique_lock<std::mutex>& lock, uint64_t upto,
              Status<> status);
  // The commit thread's file work; only that thread touches the file.
  Status<> Commit(std::vector<Queued>& ops);
  Status<> Flush();
  // While records are dropped: whether the file can be written again (a
  // save is then asked for, once); an error either way, as records are
  // still missing from the file until that save's new file.
  Status<> TryDisk();
  Status<> OpenFile(std::optional<uint64_t> known_end = std::nullopt);
  // Finds where the open file's valid records end; zeros what follows them
  // unless it is zeros already.
  Status<> FindEnd(std::optional<uint64_t> known_end);
  void RotateFile();
  void RemoveCovered();
  // True when `full_` is due after a commit.
  bool PassedBound();
  bool Dropping() const {
    return disk_ == DiskState::kDropping || disk_ == DiskState::kSaveAsked;
  }
  void NoteOutcome(const Status<>& status);

  const PersistenceFiles files_;
  const uint64_t max_bytes_;
  const std::function<void()> full_;

  // The queue and the numbers: appends, the commit thread and waiters.
  mutable std::mutex mu_;
  std::condition_variable work_;       // queued work or stop, for the thread
  std::condition_variable committed_;  // a commit ended (WaitUntilCommitted)
  std::vector<Queued> queue_;
  uint64_t appended_ = 0;  // the last record number handed out
  uint64_t done_ = 0;      // records up to this are on disk or failed
  uint64_t written_ = 0;   // records up to this are on disk
  std::vector<std::pair<uint64_t, std::function<void()>>> waiters_;
  uint64_t taken_ = 0;     // commits that took the queue
  uint64_t finished_ = 0;  // commits that ended
  ThreadState thread_state_ = ThreadState::kBusy;
  uint64_t gather_target_ = 0;   // records that make the group whole
  uint64_t queued_records_ = 0;  // records queued since the last commit
  bool stopping_ = false;
  bool stopped_ = false;
  Status<> last_status_;

  // Owned by the commit thread (and by Start before it runs).
  platform::NativeFile file_ = platform::kNoFile;
  uint64_t size_ = 0;      // bytes of the current file known good: its
                           // header and whole records
  uint64_t reserved_ = 0;  // the file's zeros after them end here
  std::string unwritten_;  // records waiting for the disk
  DiskState disk_ = DiskState::kWriting;  // a failure is logged once
  uint64_t full_at_ = 0;    // full_ is due when size_ reaches this
  bool kept_file_ = false;  // a save went on in the file before it

  std::once_flag stop_once_;
  std::thread thread_;
};

}  // namespace corvane::persistence

#endif  // CORVANE_SERVICES_PERSISTENCE_JOURNAL_H_
