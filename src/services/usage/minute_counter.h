// Folds the changes of the lease table into usage rows per pool and minute.
// The table reports, under its lock, each pool's exact count of live leases
// at every minute boundary (read before the first change at or after it,
// so nothing changed in between) and each change as it happens. A minute's
// peak is the larger of its starting count and the count after each take:
// the count rises only at takes. Its lapses follow from the counts at both
// ends, so a lease that stops being live between sweeps still counts in the
// minute it lapsed in. Not locked: the table's lock guards every call.
#ifndef CORVANE_SERVICES_USAGE_MINUTE_COUNTER_H_
#define CORVANE_SERVICES_USAGE_MINUTE_COUNTER_H_

#include <cstdint>
#include <vector>

#include "models/seat_pool.h"
#include "services/usage/usage_db.h"

namespace corvane::usage {

class MinuteCounter {
 public:
  // `pool` held `live` live leases at `at`: a minute boundary, or the start
  // of counting (a start in the middle of a minute counts that minute's
  // rest). Ends the pool's open minute, if any.
  void MinuteStarted(int64_t at, models::PoolIndex pool, int64_t live);
  // A new lease; `live_after` counts it.
  void Took(int64_t now, models::PoolIndex pool, int64_t live_after);
  void Renewed(int64_t now, models::PoolIndex pool);
  // A live lease dropped (or revoked).
  void Dropped(int64_t now, models::PoolIndex pool);
  void Denied(int64_t now, models::PoolIndex pool);

  // The rows of the minutes that have ended, in the order they ended, and
  // forgets them. Minutes with no live lease and nothing done are left out.
  std::vector<UsageRow> TakeEnded();
  // The open minutes as they stand, for an answer that includes the
  // minute not yet written.
  std::vector<UsageRow> Open() const;

 private:
  struct OpenMinute {
    bool open = false;
    int64_t at = 0;          // where counting of this minute started
    int64_t start_live = 0;  // live leases at `at`
    Counts counts;
  };
  // The open minute of `pool` at `now`; a change before any boundary
  // starts one from nothing.
  OpenMinute& At(int64_t now, models::PoolIndex pool);

  std::vector<OpenMinute> open_;  // by pool index
  std::vector<UsageRow> ended_;
};

// The start of the minute holding `t`.
inline int64_t MinuteOf(int64_t t) { return t - ((t % 60) + 60) % 60; }

}  // namespace corvane::usage

#endif  // CORVANE_SERVICES_USAGE_MINUTE_COUNTER_H_
