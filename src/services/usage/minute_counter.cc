#include "services/usage/minute_counter.h"

#include <algorithm>

namespace corvane::usage {

MinuteCounter::OpenMinute& MinuteCounter::At(int64_t now,
                                             std::string_view pool) {
  auto it = open_.find(pool);
  if (it == open_.end()) {
    it = open_.emplace(std::string(pool), OpenMinute{}).first;
    it->second.at = MinuteOf(now);
  }
  return it->second;
}

void MinuteCounter::MinuteStarted(int64_t at, std::string_view pool,
                                  int64_t live) {
  std::lock_guard<std::mutex> hold(mu_);
  auto it = open_.find(pool);
  if (it != open_.end()) {
    OpenMinute& m = it->second;
    Counts c = m.counts;
    c.Peak = std::max(c.Peak, m.start_live);
    // What left without a drop lapsed.
    c.Lapses = std::max<int64_t>(0, m.start_live + c.Takes - c.Drops - live);
    const bool activity =
        c.Takes || c.Renews || c.Drops || c.Lapses || c.Denials;
    if (c.Peak > 0 || activity) {
      ended_.push_back({MinuteOf(m.at), it->first, c});
    }
    m = OpenMinute{at, live, {}};
    return;
  }
  open_.emplace(std::string(pool), OpenMinute{at, live, {}});
}

void MinuteCounter::Took(int64_t now, std::string_view pool,
                         int64_t live_after) {
  std::lock_guard<std::mutex> hold(mu_);
  OpenMinute& m = At(now, pool);
  ++m.counts.Takes;
  m.counts.Peak = std::max(m.counts.Peak, live_after);
}

void MinuteCounter::Renewed(int64_t now, std::string_view pool) {
  std::lock_guard<std::mutex> hold(mu_);
  ++At(now, pool).counts.Renews;
}

void MinuteCounter::Dropped(int64_t now, std::string_view pool) {
  std::lock_guard<std::mutex> hold(mu_);
  ++At(now, pool).counts.Drops;
}

void MinuteCounter::Denied(int64_t now, std::string_view pool) {
  std::lock_guard<std::mutex> hold(mu_);
  ++At(now, pool).counts.Denials;
}

std::vector<UsageRow> MinuteCounter::TakeEnded() {
  std::lock_guard<std::mutex> hold(mu_);
  std::vector<UsageRow> out;
  out.swap(ended_);
  return out;
}

std::vector<UsageRow> MinuteCounter::Open() const {
  std::lock_guard<std::mutex> hold(mu_);
  std::vector<UsageRow> out;
  for (const auto& [pool, m] : open_) {
    Counts c = m.counts;
    c.Peak = std::max(c.Peak, m.start_live);
    out.push_back({MinuteOf(m.at), pool, c});
  }
  return out;
}

}  // namespace corvane::usage
