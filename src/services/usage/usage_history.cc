/*
 * Gathers lease counts and events in memory and moves them to the database, from a writer thread
 * or from a query. Collect is the path between the two: it takes the pending data under the
 * table's lock, releases that lock, and writes with db_mu_ still held. What fails to write stays
 * in the unwritten vectors for the next pass, up to a bound. Locks nest in the order db_mu_, the
 * table's lock, run_mu_. Start attaches the object to the table; Stop joins the thread, makes the
 * last write and closes the database.
 */
#include "services/usage/usage_history.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "common/clock.h"
#include "common/path_text.h"
#include "models/floating_license.h"
#include "models/seat_pool.h"
#include "services/logger/logger.h"
#include "services/metrics/server_metrics.h"

namespace corvane::usage {
namespace {

constexpr int64_t kPruneEvery = kHour;

// Rounds down to a multiple of step: 125 with step 60 gives 120. The second modulo serves negative
// times, where % yields a negative remainder: -30 gives -60, not 0.
int64_t BucketOf(int64_t t, int64_t step) {
  return t - ((t % step) + step) % step;
}

// Keeps the newest `kMaxUnwritten` entries; true when some were given up.
template <typename T>
bool Bound(std::vector<T>& v) {
  if (v.size() <= UsageHistory::kMaxUnwritten) return false;
  v.erase(v.begin(), v.end() - UsageHistory::kMaxUnwritten);
  return true;
}

// Time order, then the pools' configured order; pools no longer listed
// (named by older rows) after them by name.
void SortRows(std::vector<UsageRow>& rows) {
  std::map<std::string, size_t, std::less<>> rank;
  size_t n = 0;
  for (models::PoolIndex i : models::PoolsInReportOrder()) {
    rank.emplace(models::PoolAt(i).Name, n++);
  }
  // After the loop n is one past the last rank: with three pools at 0, 1 and 2, an unlisted one
  // gets 3 and sorts behind them.
  auto rank_of = [&](const std::string& pool) {
    auto it = rank.find(pool);
    return it == rank.end() ? n : it->second;
  };
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const UsageRow& a, const UsageRow& b) {
                     if (a.At != b.At) return a.At < b.At;
                     const size_t ra = rank_of(a.Pool), rb = rank_of(b.Pool);
                     if (ra != rb) return ra < rb;
                     return a.Pool < b.Pool;
                   });
}

}  // namespace

// Members are initialized in the order the header declares them, so zone_ is copied before rollup_
// moves from the same argument. Keep zone_ declared first.
UsageHistory::UsageHistory(repository::LeaseTable& table,
                           std::filesystem::path file, Retention keep,
                           time_zone::Zone zone)
    : table_(table),
      file_(std::move(file)),
      keep_(keep),
      zone_(zone),
      rollup_(std::move(zone)) {}

UsageHistory::~UsageHistory() { Stop(); }

void UsageHistory::Start(bool writer) {
  const int64_t now = clock::Now();
  // Set before the table learns of this object, because AddEvent reads it under the table's lock
  // from then on.
  has_writer_ = writer;
  table_.WithLock(
      repository::LockHolder::kUsage,
      [&](repository::LeaseSlots& slots) { slots.SetUsage(this, now); });
  if (writer) writer_ = std::thread([this] { Run(); });
}

void UsageHistory::Run() {
  WriteNow();  // opens the database at once
  std::unique_lock<std::mutex> hold(run_mu_);
  while (!stop_) {
    // Just past the next minute boundary, so the minute has ended.
    const int64_t now = clock::Now();
    // At 125 this waits 56 seconds and at 120 it waits 61, so both wake at 181.
    const auto wait = std::chrono::seconds(kMinute - (now % kMinute) + 1);
    // The predicate is tested before sleeping too, so a batch that came in during the last write
    // starts the next one at once.
    wake_.wait_for(hold, wait, [this] { return stop_ || write_now_; });
    if (stop_) break;
    write_now_ = false;
    // WakeWriter takes run_mu_ while the table's lock is held, and WriteNow takes the table's
    // lock. Keeping run_mu_ here could leave the two threads waiting for each other.
    hold.unlock();
    WriteNow();
    hold.lock();
  }
}

void UsageHistory::Stop() {
  {
    std::lock_guard<std::mutex> hold(run_mu_);
    stop_ = true;
  }
  wake_.notify_all();
  // Joined before db_mu_ is taken, since the writer may still need that mutex to finish its write.
  if (writer_.joinable()) writer_.join();
  std::lock_guard<std::mutex> hold(db_mu_);
  if (stopped_) return;
  stopped_ = true;
  Collect(clock::Now(), true);
  db_.reset();
}

void UsageHistory::SetRetention(Retention keep) {
  std::lock_guard<std::mutex> hold(db_mu_);
  keep_ = keep;
  next_prune_ = 0;  // shorter times take effect at the next write
}

int64_t UsageHistory::MinuteDays() const {
  std::lock_guard<std::mutex> hold(db_mu_);
  return keep_.MinuteDays;
}

void UsageHistory::WriteNow() {
  std::lock_guard<std::mutex> hold(db_mu_);
  // A write after Stop would open the database again, as WriteUnwritten opens it whenever db_ is
  // null.
  if (!stopped_) Collect(clock::Now(), false);
}

void UsageHistory::Collect(int64_t now, bool end_minutes,
                           std::vector<UsageRow>* open) {
  std::vector<UsageRow> rows;
  std::vector<Event> events;
  int64_t lost = 0;
  table_.WithLock(repository::LockHolder::kUsage,
                  [&](repository::LeaseSlots& slots) {
                    if (end_minutes) {
                      slots.EndMinutes(now);
                    } else {
                      slots.PassMinutes(now);
                    }
                    rows = counter_.TakeEnded();
                    events.swap(events_);
                    writer_woken_ = false;
                    lost = std::exchange(events_lost_, 0);
                    // Copied under the same lock as TakeEnded, so a minute cannot pass from open
                    // to ended in between and be counted twice or missed.
                    if (open != nullptr) *open = counter_.Open();
                  });
  if (lost > 0) {
    metrics::Server().UsageEventsLost.Add(static_cast<uint64_t>(lost));
    logger::LogWarning("Usage history gave up events beyond",
                       std::to_string(kMaxUnwritten),
                       "waiting to be written:", std::to_string(lost));
  }
  unwritten_rows_.insert(unwritten_rows_.end(),
                         std::make_move_iterator(rows.begin()),
                         std::make_move_iterator(rows.end()));
  for (const Event& e : events) rollup_.Add(e);
  std::vector<ClientDay> days =
      end_minutes ? rollup_.TakeAll() : rollup_.TakeEnded(now);
  unwritten_days_.insert(unwritten_days_.end(),
                         std::make_move_iterator(days.begin()),
                         std::make_move_iterator(days.end()));
  unwritten_events_.insert(unwritten_events_.end(),
                           std::make_move_iterator(events.begin()),
                           std::make_move_iterator(events.end()));
  WriteUnwritten(now);
}

// Logs the first failure of a run. failing_ stays set until a whole pass succeeds, so a database
// that is down for an hour gives one line, not one a minute.
void UsageHistory::Failed(std::string_view what, std::string_view why) {
  if (failing_) return;
  failing_ = true;
  logger::LogError(what, why);
}

void UsageHistory::WriteUnwritten(int64_t now) {
  if (!db_) {
    auto opened = UsageDb::Open(file_, now);
    if (!opened) {
      Failed("Failed to open the usage database!", opened.error().message);
    } else {
      db_ = std::move(*opened);
    }
  }
  if (db_) {
    // Minutes and events are written and cleared separately, so a failure of one neither holds
    // back the other nor makes it go in twice.
    Status<> rows =
        unwritten_rows_.empty() ? Status<>{} : db_->AddMinutes(unwritten_rows_);
    if (rows) unwritten_rows_.clear();
    Status<> events = unwritten_events_.empty()
                          ? Status<>{}
                          : db_->AddEvents(unwritten_events_);
    if (events) {
      events_written_.fetch_add(static_cast<int64_t>(unwritten_events_.size()),
                                std::memory_order_relaxed);
      unwritten_events_.clear();
    }
    // Client days wait until the events have succeeded. A failure here is put in events so that
    // the report below covers it.
    if (events && !unwritten_days_.empty()) {
      events = db_->AddClientDays(unwritten_days_);
      if (events) unwritten_days_.clear();
    }
    // next_prune_ starts at 0, so the first good write prunes. It moves on only after a successful
    // prune; a failed one is tried again at the next write.
    if (rows && events && now >= next_prune_) {
      if (Status<> pruned = db_->Prune(now, keep_); !pruned) {
        events = pruned;
      } else {
        next_prune_ = now + kPruneEvery;
      }
    }
    if (!rows || !events) {
      Failed("Failed to write the usage database!",
             !rows ? rows.error().message : events.error().message);
    } else if (failing_) {
      failing_ = false;
      logger::LogInfo("Usage database written again:",
                      path_text::PathToUtf8(file_));
    }
  }
  // Runs even when the database could not be opened. The calls stand apart because || between them
  // would skip the later vectors once one had been cut.
  const bool lost_rows = Bound(unwritten_rows_);
  const bool lost_events = Bound(unwritten_events_);
  const bool lost_days = Bound(unwritten_days_);
  if (lost_rows || lost_events || lost_days) {
    logger::LogWarning(
        "Usage history is not being written; the oldest unwritten rows "
        "were given up:",
        path_text::PathToUtf8(file_));
  }
}

Result<std::vector<UsageRow>> UsageHistory::Usage(
    int64_t step, int64_t from, int64_t to,
    const std::optional<std::string>& pool) {
  std::lock_guard<std::mutex> hold(db_mu_);
  if (!db_ && stopped_) return Error{"the usage history has stopped"};
  std::vector<UsageRow> open;
  if (!stopped_) Collect(clock::Now(), false, &open);
  if (!db_) return Error{"the usage database is not open"};
  // A bucket that starts before from may still overlap the range: with hour steps 5000 becomes
  // 3600, so the row at 3600 is found.
  from = BucketOf(from, step);
  auto stored = db_->Usage(step, from, to, pool);
  if (!stored) return stored.error();
  std::vector<UsageRow> rows = std::move(*stored);
  // Minutes not yet in the database: the open one, and any whose write
  // failed.
  std::vector<UsageRow> pending = unwritten_rows_;
  pending.insert(pending.end(), open.begin(), open.end());
  std::map<std::pair<int64_t, std::string>, size_t> at;
  if (!pending.empty()) {
    for (size_t i = 0; i < rows.size(); ++i) {
      at.emplace(std::make_pair(rows[i].At, rows[i].Pool), i);
    }
  }
  for (UsageRow& m : pending) {
    m.At = BucketOf(m.At, step);
    if (m.At < from || m.At > to || (pool && m.Pool != *pool)) continue;
    // rows.size() is the index push_back gives the new row below, so further pending minutes of
    // the same bucket find it and merge.
    auto [it, added] = at.emplace(std::make_pair(m.At, m.Pool), rows.size());
    if (added) {
      rows.push_back(m);
      continue;
    }
    Counts& c = rows[it->second].Counts;
    // Peaks do not add up: an hour stored with a peak of 5 and 4 takes, plus an open minute with 3
    // and 2, becomes a peak of 5 and 6 takes.
    c.Peak = std::max(c.Peak, m.Counts.Peak);
    c.Takes += m.Counts.Takes;
    c.Renews += m.Counts.Renews;
    c.Drops += m.Counts.Drops;
    c.Lapses += m.Counts.Lapses;
    c.Denials += m.Counts.Denials;
  }
  SortRows(rows);
  return rows;
}

Result<std::vector<Event>> UsageHistory::Events(
    int64_t from, int64_t to, const std::optional<std::string>& type,
    const std::optional<std::string>& pool, int64_t limit,
    const std::optional<std::string>& host, int64_t offset) {
  std::lock_guard<std::mutex> hold(db_mu_);
  // The database alone does the filtering, limit and offset, so pending events have to be written
  // before the query.
  if (!stopped_) Collect(clock::Now(), false);
  if (!db_) return Error{"the usage database is not open"};
  return db_->Events(from, to, type, pool, limit, host, offset);
}

void UsageHistory::WakeWriter() {
  // The writer takes this only to wait and to look, never while it holds
  // the table's lock, so taking it here cannot deadlock.
  {
    std::lock_guard<std::mutex> hold(run_mu_);
    write_now_ = true;
  }
  wake_.notify_one();
}

Result<std::vector<ClientDay>> UsageHistory::ClientDays(
    int64_t from, int64_t to, const std::optional<std::string>& pool) {
  std::lock_guard<std::mutex> hold(db_mu_);
  if (!stopped_) Collect(clock::Now(), false);
  if (!db_) return Error{"the usage database is not open"};
  auto stored = db_->ClientDays(from, to, pool);
  if (!stored) return stored.error();
  std::vector<ClientDay> days = std::move(*stored);
  // Days still open and ended ones not yet written are appended as they are, neither merged with
  // the stored rows nor sorted.
  std::vector<ClientDay> pending = rollup_.Pending();
  pending.insert(pending.end(), unwritten_days_.begin(), unwritten_days_.end());
  for (ClientDay& d : pending) {
    if (d.Day < from || d.Day > to || (pool && d.Pool != *pool)) continue;
    days.push_back(std::move(d));
  }
  return days;
}

void UsageHistory::AddEvent(Event event) {
  // Here the newest event is refused, while Bound drops the oldest. The table's lock is held, so
  // the loss is just counted and Collect logs it.
  if (events_.size() >= kMaxUnwritten) {
    ++events_lost_;
    return;
  }
  events_.push_back(std::move(event));
  // writer_woken_ allows one wake until Collect takes the batch; without it, each event past the
  // threshold would lock run_mu_ and notify.
  if (has_writer_ && !writer_woken_ && events_.size() >= kEventBatch) {
    writer_woken_ = true;
    WakeWriter();
  }
}

void UsageHistory::AddEvent(int64_t at, std::string_view type,
                            const repository::PackedLease& lease, bool ended) {
  Event e{at,
          std::string(type),
          std::string(lease.Id()),
          models::PoolAt(lease.Pool()).Name,
          std::string(lease.Ip()),
          std::string(lease.Hostname()),
          lease.Offline(),
          std::string(lease.UserHash())};
  // Created at 1000 and ended at 1600 gives 600. The clamp covers a clock set back: ended at 990
  // gives 0.
  if (ended) e.HeldSeconds = std::max<int64_t>(0, at - lease.CreatedAt());
  AddEvent(std::move(e));
}

void UsageHistory::MinuteStarted(int64_t at, models::PoolIndex pool,
                                 int64_t live) {
  counter_.MinuteStarted(at, pool, live);
}

void UsageHistory::Took(int64_t now, const repository::PackedLease& lease,
                        int64_t live_after) {
  counter_.Took(now, lease.Pool(), live_after);
  AddEvent(now, "take", lease, false);
}

// Renewals are counted in the minute but leave no event.
void UsageHistory::Renewed(int64_t now, models::PoolIndex pool) {
  counter_.Renewed(now, pool);
}

void UsageHistory::Dropped(int64_t now, const repository::PackedLease& lease,
                           bool live, bool revoked) {
  if (live) {
    counter_.Dropped(now, lease.Pool());
    AddEvent(now, revoked ? "revoke" : "drop", lease, true);
  } else {
    // It had lapsed already: the minute counts it as a lapse.
    Lapsed(lease);
  }
}

// The time comes from the lease, not from the clock, so a lapse found late keeps its own date:
// expiry 1000 with a grace of 300 gives 1301.
void UsageHistory::Lapsed(const repository::PackedLease& lease) {
  // The first second it was no longer live.
  AddEvent(
      clock::SaturatingAdd(
          clock::SaturatingAdd(lease.ExpiresAt(), models::GracePeriod()), 1),
      "lapse", lease, true);
}

void UsageHistory::Denied(int64_t now, models::PoolIndex pool,
                          std::string_view ip, std::string_view hostname,
                          bool offline, const repository::Denial& denial) {
  counter_.Denied(now, pool);
  // A refusal has no lease, so the id is empty and the held time 0.
  AddEvent({now, "deny", "", models::PoolAt(pool).Name, std::string(ip),
            std::string(hostname), offline, std::string(denial.user_hash), 1, 0,
            std::string(denial.reason_name), std::string(denial.group)});
}

}  // namespace corvane::usage
