/*
 * Keeps one open minute per pool, in a vector that grows when a pool is first seen, and one list
 * of finished rows shared by the pools. Changes add to the open minute through At, but only
 * MinuteStarted closes it, so without a next boundary a pool's changes stay in one row. TakeEnded
 * empties the list; Open builds copies and alters nothing.
 */
#include "services/usage/minute_counter.h"

#include <algorithm>
#include <string>

namespace corvane::usage {

MinuteCounter::OpenMinute& MinuteCounter::At(int64_t now,
                                             models::PoolIndex pool) {
  if (pool >= open_.size()) open_.resize(pool + size_t{1});
  OpenMinute& m = open_[pool];
  if (!m.open) m = OpenMinute{true, MinuteOf(now), 0, {}};
  return m;
}

void MinuteCounter::MinuteStarted(int64_t at, models::PoolIndex pool,
                                  int64_t live) {
  if (pool >= open_.size()) open_.resize(pool + size_t{1});
  OpenMinute& m = open_[pool];
  if (m.open) {
    // With 1 lease at the start, 1 take, no drop and 0 live now, 1 + 1 - 0 - 0 gives 2 lapses. The
    // floor of 0 covers a count higher than the reports explain.
    Counts c = m.counts;
    c.Peak = std::max(c.Peak, m.start_live);
    // What left without a drop lapsed.
    c.Lapses = std::max<int64_t>(0, m.start_live + c.Takes - c.Drops - live);
    const bool activity =
        c.Takes || c.Renews || c.Drops || c.Lapses || c.Denials;
    if (c.Peak > 0 || activity) {
      ended_.push_back(
          {MinuteOf(m.at), std::string(models::PoolAt(pool).Name), c});
    }
  }
  m = OpenMinute{true, at, live, {}};
}

void MinuteCounter::Took(int64_t now, models::PoolIndex pool,
                         int64_t live_after) {
  OpenMinute& m = At(now, pool);
  ++m.counts.Takes;
  m.counts.Peak = std::max(m.counts.Peak, live_after);
}

void MinuteCounter::Renewed(int64_t now, models::PoolIndex pool) {
  ++At(now, pool).counts.Renews;
}

void MinuteCounter::Dropped(int64_t now, models::PoolIndex pool) {
  ++At(now, pool).counts.Drops;
}

void MinuteCounter::Denied(int64_t now, models::PoolIndex pool) {
  ++At(now, pool).counts.Denials;
}

std::vector<UsageRow> MinuteCounter::TakeEnded() {
  std::vector<UsageRow> out;
  out.swap(ended_);
  return out;
}

std::vector<UsageRow> MinuteCounter::Open() const {
  std::vector<UsageRow> out;
  for (size_t i = 0; i < open_.size(); ++i) {
    const OpenMinute& m = open_[i];
    if (!m.open) continue;
    // Lapses stay 0 here, since they need the count at the minute's end.
    Counts c = m.counts;
    c.Peak = std::max(c.Peak, m.start_live);
    if (c == Counts{}) continue;
    out.push_back(
        {MinuteOf(m.at),
         std::string(models::PoolAt(static_cast<models::PoolIndex>(i)).Name),
         c});
  }
  return out;
}

}  // namespace corvane::usage
