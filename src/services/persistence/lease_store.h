// The lease store: the saved lease list, written from the lease table after
// changes (at most once a minute, on a background worker) and at shut-down,
// and the journal of the changes since (when on). Puts both back into the
// table when the server starts.
#ifndef CORVANE_SERVICES_PERSISTENCE_LEASE_STORE_H_
#define CORVANE_SERVICES_PERSISTENCE_LEASE_STORE_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/result.h"
#include "repository/lease_table.h"
#include "services/persistence/journal.h"
#include "services/persistence/save_throttle.h"
#include "services/persistence/snapshot_text.h"

namespace corvane::persistence {

class LeaseStore {
 public:
  // The files in `directory`; the journal is written when `journal` is on.
  // A journal file whose records pass `journal_max_bytes` (0: no bound)
  // sets off a save at once, past the throttle: the checkpoint that starts
  // the journal over. Starts the background worker.
  LeaseStore(repository::LeaseTable& table,
             const std::filesystem::path& directory, bool journal,
             uint64_t journal_max_bytes = 0);
  // The saved list `file` alone, without a journal.
  LeaseStore(repository::LeaseTable& table, const std::filesystem::path& file);
  ~LeaseStore();
  LeaseStore(const LeaseStore&) = delete;
  LeaseStore& operator=(const LeaseStore&) = delete;

  // force false (after a take, renew or drop): returns at once; the save
  // runs on the worker when more than a minute has passed since the last
  // one, else once when that minute ends. force true (shut-down): saves on
  // the calling thread and returns when the file is written or the write
  // failed. Failures are logged; the throttle counts them as saves.
  void SaveFloatingLicenses(bool force);

  // Puts the saved live leases and the journal's changes after them into
  // the table (see restore.h), then starts the journal and sets the
  // restored flag. Journal files found with the journal off are replayed,
  // then the table is saved at once and they are removed. Runs once.
  void RestoreFloatingLicenses();
  bool Restored() const { return restored_.load(std::memory_order_acquire); }

  // `seq`: the number a table operation answered for its change (0: none,
  // or no journal).
  // Calls `done` once change `seq` is on disk or its write failed: at once,
  // or later on the journal's thread.
  void WhenDurable(uint64_t seq, std::function<void()> done);
  bool Durable(uint64_t seq) const;
  // True when change `seq` is on disk (or there is no journal); false while
  // its write failed.
  bool Written(uint64_t seq) const;

  // The outcome of the most recent save; ok before the first.
  Status<> LastSaveStatus() const;
  // The outcome of the most recent journal commit; ok before the first and
  // without a journal.
  Status<> LastJournalStatus() const;

  // Returns once no save is queued or running and no trailing save is due
  // by the clock now (tests set the clock, then wait here).
  void WaitUntilIdle();

  // Ends the worker (a running save finishes, queued ones are dropped) and
  // then the journal (what is queued is committed). Forced saves still
  // work afterwards. Called by the destructor.
  void Stop();

  const PersistenceFiles& files() const { return files_; }

 private:
  void RunWorker();
  bool IdleLocked() const;
  // On the journal's thread: its file passed the bound.
  void JournalFull();
  // Takes the snapshot and writes it; answers the write's outcome and
  // reports it (log, metrics, last status).
  Status<> WriteSnapshot();
  // The snapshot written to the saved list as it is encoded, a piece at a
  // time; answers the first failure.
  Status<> StreamSnapshot();

  repository::LeaseTable& table_;
  const PersistenceFiles files_;
  const bool journal_on_;
  const uint64_t journal_max_bytes_;
  std::unique_ptr<Journal> journal_;  // set once before serving
  std::once_flag restore_once_;
  std::atomic<bool> restored_{false};

  // The worker's schedule: guarded by mu_, signalled through cv_ (work for
  // the worker, stop, or the worker went idle).
  mutable std::mutex mu_;
  std::condition_variable cv_;
  SaveThrottle throttle_;
  bool save_queued_ = false;  // passed the throttle, not yet started
  bool writing_ = false;      // the worker is saving
  bool stopping_ = false;
  Status<> last_status_;

  // One save at a time, snapshot and write together, so a later snapshot is
  // never overwritten by an earlier one (and the journal's files follow the
  // saves in order).
  std::mutex save_mu_;

  std::once_flag stop_once_;
  std::thread worker_;
};

}  // namespace corvane::persistence

#endif  // CORVANE_SERVICES_PERSISTENCE_LEASE_STORE_H_
