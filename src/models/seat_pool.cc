// The process-wide pool list.
#include "models/seat_pool.h"

#include <atomic>
#include <boost/unordered/unordered_flat_map.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace corvane::models {
namespace {

// One list in force; never changed once published.
struct Pools {
  std::vector<SeatPool> pools{{std::string(kDefaultPoolName), std::nullopt}};
  std::vector<PoolIndex> report_order{kDefaultPool};
  // Views the names in `pools`.
  boost::unordered_flat_map<std::string_view, PoolIndex> by_name;
  bool listed = false;
};

// Readers take the list in force without a lock and keep its references
// for as long as they like (under the lease table's lock, in a sweep, in a
// report), so a replaced list is kept, never freed: a few kilobytes, made
// only when a reload changes the pools.
struct History {
  std::mutex mu;
  std::vector<std::shared_ptr<const Pools>> kept;  // mu
  std::atomic<const Pools*> current{nullptr};
};

History& TheHistory() {
  static History* history = [] {
    auto* h = new History;  // never destroyed: readers may hold its lists
    h->kept.push_back(std::make_shared<const Pools>());
    h->current.store(h->kept.back().get());
    return h;
  }();
  return *history;
}

const Pools& State() {
  return *TheHistory().current.load(std::memory_order_acquire);
}

// `base`'s pools keep their indexes (their names too), unlisted or not;
// each listed name not among them gets the next index.
Result<std::unique_ptr<Pools>> Build(const std::vector<SeatPool>& listed,
                                     const Pools& base) {
  auto next = std::make_unique<Pools>();
  next->pools = base.pools;
  for (SeatPool& p : next->pools) p.Seats = std::nullopt;
  next->listed = !listed.empty();
  next->report_order.clear();
  boost::unordered_flat_map<std::string_view, PoolIndex> known;
  for (size_t i = 1; i < base.pools.size(); ++i) {
    known.emplace(base.pools[i].Name, static_cast<PoolIndex>(i));
  }
  bool default_listed = false;
  std::vector<PoolIndex> named;
  for (const SeatPool& p : listed) {
    PoolIndex index = kDefaultPool;
    if (p.Name == kDefaultPoolName) {
      default_listed = true;
    } else if (auto found = known.find(p.Name); found != known.end()) {
      index = found->second;
    } else {
      if (next->pools.size() >= kMaxPoolIndexes) {
        return Error{"more than " + std::to_string(kMaxPoolIndexes - 1) +
                     " pool names since the start; a restart frees them"};
      }
      index = static_cast<PoolIndex>(next->pools.size());
      next->pools.push_back({p.Name, std::nullopt});
    }
    next->pools[index].Seats = p.Seats;
    next->report_order.push_back(index);
    named.push_back(index);
  }
  if (!default_listed) next->report_order.push_back(kDefaultPool);
  for (PoolIndex index : named) {
    if (index != kDefaultPool) {
      next->by_name.emplace(next->pools[index].Name, index);
    }
  }
  return next;
}

bool SameLists(const Pools& a, const Pools& b) {
  if (a.listed != b.listed || a.report_order != b.report_order ||
      a.pools.size() != b.pools.size()) {
    return false;
  }
  for (size_t i = 0; i < a.pools.size(); ++i) {
    if (a.pools[i].Name != b.pools[i].Name ||
        a.pools[i].Seats != b.pools[i].Seats) {
      return false;
    }
  }
  return true;
}

void Publish(std::shared_ptr<const Pools> next) {
  History& history = TheHistory();
  std::lock_guard lock(history.mu);
  history.kept.push_back(std::move(next));
  history.current.store(history.kept.back().get(), std::memory_order_release);
}

}  // namespace

void SetSeatPools(const std::vector<SeatPool>& listed) {
  auto next = Build(listed, Pools{});
  if (next) Publish(std::move(next.value()));
}

Result<PreparedSeatPools> PrepareSeatPools(
    const std::vector<SeatPool>& listed) {
  const Pools& current = State();
  auto next = Build(listed, current);
  if (!next) return next.error();
  PreparedSeatPools prepared;
  // An unchanged list is not kept again: reloads of the same file (a timer,
  // a storm of signals) must not add up.
  if (!SameLists(*next.value(), current)) {
    prepared.pools_ = std::shared_ptr<const Pools>(std::move(next.value()));
  }
  return prepared;
}

void ReplaceSeatPools(PreparedSeatPools prepared) {
  if (prepared.pools_) {
    Publish(std::static_pointer_cast<const Pools>(std::move(prepared.pools_)));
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
  const Pools& state = State();
  if (pool == kDefaultPool && !state.listed) return {};
  return pool < state.pools.size() ? state.pools[pool].Name
                                   : state.pools[kDefaultPool].Name;
}

std::vector<PoolIndex> PoolsInReportOrder() { return State().report_order; }

}  // namespace corvane::models
