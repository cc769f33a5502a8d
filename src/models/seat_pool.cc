// The process-wide pool list.
#include "models/seat_pool.h"

#include <boost/unordered/unordered_flat_map.hpp>
#include <utility>

namespace corvane::models {
namespace {

// Holds the process's one pool list and answers lookups on it by index and by name. SetSeatPools
// builds a fresh list and moves it into the static state, which the other functions read without a
// lock, so it must not run alongside them.
struct Pools {
  std::vector<SeatPool> pools{{std::string(kDefaultPoolName), std::nullopt}};
  std::vector<PoolIndex> report_order{kDefaultPool};
  // Views the names in `pools`, which never changes once set.
  boost::unordered_flat_map<std::string_view, PoolIndex> by_name;
  bool listed = false;
};

Pools& State() {
  static Pools state;
  return state;
}

}  // namespace

void SetSeatPools(const std::vector<SeatPool>& listed) {
  Pools next;
  next.listed = !listed.empty();
  next.report_order.clear();
  bool default_listed = false;
  for (const SeatPool& p : listed) {
    if (p.Name == kDefaultPoolName) {
      next.pools[kDefaultPool].Seats = p.Seats;
      next.report_order.push_back(kDefaultPool);
      default_listed = true;
    } else {
      // The size before the push is the new pool's index: listing a, default, b stores default, a,
      // b and reports 1, 0, 2.
      next.report_order.push_back(static_cast<PoolIndex>(next.pools.size()));
      next.pools.push_back(p);
    }
  }
  if (!default_listed) next.report_order.push_back(kDefaultPool);
  Pools& state = State();
  state = std::move(next);
  state.by_name.clear();
  // Index 0 gets no entry: looking up "default" misses and falls back to kDefaultPool like an
  // unlisted name. The views point into state.pools, so they are made after the move.
  for (size_t i = 1; i < state.pools.size(); ++i) {
    state.by_name.emplace(state.pools[i].Name, static_cast<PoolIndex>(i));
  }
}

bool PoolsListed() { return State().listed; }

size_t PoolCount() { return State().pools.size(); }

const SeatPool& PoolAt(PoolIndex pool) {
  const std::vector<SeatPool>& pools = State().pools;
  return pool < pools.size() ? pools[pool] : pools[kDefaultPool];
}

PoolIndex PoolIndexOf(std::string_view name) {
  const Pools& state = State();
  if (state.by_name.empty()) return kDefaultPool;
  auto found = state.by_name.find(name);
  return found == state.by_name.end() ? kDefaultPool : found->second;
}

std::string_view PoolRecordName(PoolIndex pool) {
  if (pool == kDefaultPool && !PoolsListed()) return {};
  return PoolAt(pool).Name;
}

std::vector<PoolIndex> PoolsInReportOrder() { return State().report_order; }

}  // namespace corvane::models
