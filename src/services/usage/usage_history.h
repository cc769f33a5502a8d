// The running server's usage history: the lease table reports its counts
// and changes here under its lock (in-memory work only), and one writer
// thread turns them into database rows each minute, in batched
// transactions, and sooner whenever a batch of events has piled up, so a
// burst of events is written whole rather than cut at a count. The admin
// queries read the database after writing what is pending, and add the minute
// still open from memory, so an answer always includes the latest changes.
#ifndef CORVANE_SERVICES_USAGE_USAGE_HISTORY_H_
#define CORVANE_SERVICES_USAGE_USAGE_HISTORY_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"
#include "common/time_zone.h"
#include "repository/lease_table.h"
#include "services/usage/day_rollup.h"
#include "services/usage/minute_counter.h"
#include "services/usage/usage_db.h"

namespace corvane::usage {

class UsageHistory : public repository::TableUsage {
 public:
  // Rows and events kept in memory while the database cannot be written,
  // and events waiting for the writer; past these the oldest are given up,
  // or the newest events waiting, with a warning, counted in the metrics.
  static constexpr size_t kMaxUnwritten = 100'000;
  // Events that wake the writer before the minute ends.
  static constexpr size_t kEventBatch = 10'000;

  // `zone` decides where the days of the client roll-up start.
  UsageHistory(repository::LeaseTable& table, std::filesystem::path file,
               Retention keep, time_zone::Zone zone = {});
  ~UsageHistory() override;
  UsageHistory(const UsageHistory&) = delete;
  UsageHistory& operator=(const UsageHistory&) = delete;

  // Starts counting the table's pools at the current time, then the writer
  // thread when `writer` (tests drive WriteNow themselves).
  void Start(bool writer = true);
  // Keeps rows and events this long from the next write on (a reload).
  void SetRetention(Retention keep);
  // Ends the open minutes now, writes everything counted and closes the
  // database. Changes after it are no longer written.
  void Stop();
  // One writer step: the minutes passed and the events so far go to the
  // database; old rows are pruned once an hour. Opens the database first
  // when it is not open (a failure is logged once until it works again).
  void WriteNow();

  // The buckets of `step` that overlap [from, to], of one pool or all, in
  // time order, then pool order; the open minute included. An error when
  // the database cannot be read.
  Result<std::vector<UsageRow>> Usage(int64_t step, int64_t from, int64_t to,
                                      const std::optional<std::string>& pool);
  // Events in [from, to], newest first, at most `limit` after skipping
  // `offset`; with `host`, only those whose host name holds it (ASCII
  // letters in any case).
  Result<std::vector<Event>> Events(int64_t from, int64_t to,
                                    const std::optional<std::string>& type,
                                    const std::optional<std::string>& pool,
                                    int64_t limit,
                                    const std::optional<std::string>& host = {},
                                    int64_t offset = 0);
  // Client days starting in [from, to], of one pool or all, today's and
  // any unwritten included (rows of one key may come more than once).
  Result<std::vector<ClientDay>> ClientDays(
      int64_t from, int64_t to, const std::optional<std::string>& pool);
  const time_zone::Zone& Zone() const { return zone_; }
  // The days minute rows are kept for now (a reload may change them).
  int64_t MinuteDays() const;

  // Events written to the database since the start.
  int64_t EventsWritten() const {
    return events_written_.load(std::memory_order_relaxed);
  }

  // repository::TableUsage, under the table's lock.
  void MinuteStarted(int64_t at, models::PoolIndex pool, int64_t live) override;
  void Took(int64_t now, const repository::PackedLease& lease,
            int64_t live_after) override;
  void Renewed(int64_t now, models::PoolIndex pool) override;
  void Dropped(int64_t now, const repository::PackedLease& lease, bool live,
               bool revoked) override;
  void Lapsed(const repository::PackedLease& lease) override;
  void Denied(int64_t now, models::PoolIndex pool, std::string_view ip,
              std::string_view hostname, bool offline,
              const repository::Denial& denial) override;

 private:
  // `ended`: the lease stops being held at `at` (its held time is kept).
  void AddEvent(int64_t at, std::string_view type,
                const repository::PackedLease& lease, bool ended);
  void AddEvent(Event event);
  // Under db_mu_: takes what the table counted (the open minute too when
  // `open` is given), then writes everything unwritten.
  void Collect(int64_t now, bool end_minutes,
               std::vector<UsageRow>* open = nullptr);
  void WriteUnwritten(int64_t now);
  void Failed(std::string_view what, std::string_view why);
  void Run();
  // Under the table's lock: asks the writer for a write now.
  void WakeWriter();

  repository::LeaseTable& table_;
  const std::filesystem::path file_;
  Retention keep_;  // db_mu_
  const time_zone::Zone zone_;

  // Guarded by the table's lock.
  MinuteCounter counter_;
  std::vector<Event> events_;
  int64_t events_lost_ = 0;    // past kMaxUnwritten waiting for the writer
  bool writer_woken_ = false;  // for the events waiting now

  mutable std::mutex db_mu_;  // taken before the table's lock, never inside it
  std::unique_ptr<UsageDb> db_;
  std::vector<UsageRow> unwritten_rows_;
  std::vector<Event> unwritten_events_;
  // The client roll-up: the days still open, and the ended ones not yet
  // written (each day is written when it ends, and everything at stop).
  DayRollup rollup_;
  std::vector<ClientDay> unwritten_days_;
  int64_t next_prune_ = 0;
  std::atomic<int64_t> events_written_{0};
  bool failing_ = false;
  bool stopped_ = false;

  std::mutex run_mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool write_now_ = false;   // a batch of events waits
  bool has_writer_ = false;  // set before the table reports anything
  std::thread writer_;
};

}  // namespace corvane::usage

#endif  // CORVANE_SERVICES_USAGE_USAGE_HISTORY_H_
