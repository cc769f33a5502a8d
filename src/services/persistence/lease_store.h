// The saved lease list: writes the live leases of the lease table to one
// file after changes (at most once a minute, on a background worker) and at
// shut-down, and puts them back into the table when the server starts.
#ifndef CORVANE_SERVICES_PERSISTENCE_LEASE_STORE_H_
#define CORVANE_SERVICES_PERSISTENCE_LEASE_STORE_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "common/result.h"
#include "repository/lease_table.h"

namespace corvane::persistence {

// A throttled save writes only when more than this many seconds have passed
// since the last save.
inline constexpr int64_t kSaveIntervalSeconds = 60;

// Slots copied per holding of the table lock while a snapshot is taken, so
// a save never stalls requests for long.
inline constexpr size_t kSnapshotChunkSlots = 4096;

// The saved form of the table's live leases in slot order, as they were at
// one moment. The records are copied under the table lock, `chunk_slots`
// slots per holding, while the table goes on changing.
// `expected_bytes` (the size of the last text) is reserved up front.
std::string EncodeLiveLeases(repository::LeaseTable& table,
                             size_t chunk_slots = kSnapshotChunkSlots,
                             size_t expected_bytes = 0);

class LeaseStore {
 public:
  // `file` is the saved list, floating_licenses.json in the configuration
  // file's directory. Starts the background worker.
  LeaseStore(repository::LeaseTable& table, std::filesystem::path file);
  ~LeaseStore();
  LeaseStore(const LeaseStore&) = delete;
  LeaseStore& operator=(const LeaseStore&) = delete;

  // force false (after a take, renew or drop): returns at once; the save
  // runs on the worker when more than a minute has passed since the last
  // one, else once when that minute ends. force true (shut-down): saves on
  // the calling thread and returns when the file is written or the write
  // failed. Failures are logged; the throttle counts them as saves.
  void SaveFloatingLicenses(bool force);

  // Puts the saved live leases into the table, offline ones first, each
  // group in saved order, then sets the restored flag. A missing file
  // restores nothing; a file that cannot be read or decoded is moved aside
  // (its name plus a UTC time) with a warning and nothing is restored.
  // Runs once; later calls do nothing.
  void RestoreFloatingLicenses();
  bool Restored() const { return restored_.load(std::memory_order_acquire); }

  // The outcome of the most recent write; ok before the first.
  Status<> LastSaveStatus() const;

  // Returns once no save is queued or running and no skipped save is due
  // by the clock now (tests set the clock, then wait here).
  void WaitUntilIdle();

  // Ends the worker: a running save finishes, queued ones are dropped.
  // Forced saves still work afterwards. Called by the destructor.
  void Stop();

 private:
  // Reads the saved list (setting it aside when unusable) and puts its live
  // leases into the table.
  void FillTable(int64_t now);
  void RunWorker();
  bool TrailingDue(int64_t now) const;
  bool IdleLocked() const;
  void WriteSnapshot();

  repository::LeaseTable& table_;
  const std::filesystem::path file_;
  std::atomic<bool> restore_started_{false};
  std::atomic<bool> restored_{false};

  mutable std::mutex mu_;         // guards the fields below
  std::condition_variable wake_;  // work for the worker, or stop
  std::condition_variable idle_;  // the worker finished its work
  int64_t last_save_at_ = 0;
  bool save_queued_ = false;  // passed the throttle, not yet started
  bool trailing_ = false;     // skipped by the throttle, runs later
  bool writing_ = false;      // the worker is saving
  bool stopping_ = false;
  Status<> last_status_;

  std::mutex save_mu_;  // one save at a time: snapshot and write together
  size_t last_text_bytes_ = 0;  // guarded by save_mu_
  std::mutex join_mu_;          // Stop may be called from more than one thread
  std::thread worker_;
};

}  // namespace corvane::persistence

#endif  // CORVANE_SERVICES_PERSISTENCE_LEASE_STORE_H_
