// The seat pools the server runs with. A lease belongs to one pool, kept in
// its packed record as a small index into this list. The list is set at
// start-up and replaced by a reload; an index, once given to a name, keeps
// it for the life of the process, so the leases of a pool that a reload
// removes stay in it until they end.
#ifndef CORVANE_MODELS_SEAT_POOL_H_
#define CORVANE_MODELS_SEAT_POOL_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace corvane::models {

using PoolIndex = uint16_t;
inline constexpr PoolIndex kDefaultPool = 0;
inline constexpr std::string_view kDefaultPoolName = "default";

struct SeatPool {
  std::string Name;
  std::optional<int64_t> Seats;  // null: no limit
};

// Sets the pools from the configured list (configuration order; names
// distinct). Index 0 is always "default": limited when the list names it,
// unlimited otherwise; the other listed pools follow in their order. An
// empty list leaves the unlimited default alone: no pools are listed. Called
// once at start-up (and by tests, while no other thread runs); indexes start
// over.
void SetSeatPools(const std::vector<SeatPool>& listed);

// Indexes a process gives out (the default one included): a reload that
// would name more pools than this since the start is refused.
inline constexpr size_t kMaxPoolIndexes = 4096;

// A list a reload has built and checked, not yet in force.
class PreparedSeatPools {
 private:
  std::shared_ptr<const void> pools_;
  friend Result<PreparedSeatPools> PrepareSeatPools(
      const std::vector<SeatPool>& listed);
  friend void ReplaceSeatPools(PreparedSeatPools prepared);
};

// The list of a reload, over the one in force: a listed name keeps its
// index, a new one gets the next, an unlisted one keeps its index (and its
// leases) but takes no new leases, which go to the default pool. Fails
// only past kMaxPoolIndexes. A list equal to the one in force prepares
// nothing to replace.
Result<PreparedSeatPools> PrepareSeatPools(const std::vector<SeatPool>& listed);
// Puts a prepared list in force, for readers on every thread.
void ReplaceSeatPools(PreparedSeatPools prepared);

// True when the configuration lists at least one pool.
bool PoolsListed();
size_t PoolCount();
const SeatPool& PoolAt(PoolIndex pool);
// The pool a name picks, byte for byte; the default pool for any name that
// is not listed (or empty).
PoolIndex PoolIndexOf(std::string_view name);
// The name a lease record carries for `pool`: the pool's name, or empty for
// the default pool while no pools are listed (records then look exactly as
// they did before pools existed).
std::string_view PoolRecordName(PoolIndex pool);
// The pools in the order they are reported: configuration order, then the
// default pool when the list does not name it.
std::vector<PoolIndex> PoolsInReportOrder();

// Lists `pools` for the life of the object and none after it: for tests.
class ScopedSeatPoolsForTesting {
 public:
  explicit ScopedSeatPoolsForTesting(const std::vector<SeatPool>& pools) {
    SetSeatPools(pools);
  }
  ~ScopedSeatPoolsForTesting() { SetSeatPools({}); }
  ScopedSeatPoolsForTesting(const ScopedSeatPoolsForTesting&) = delete;
  ScopedSeatPoolsForTesting& operator=(const ScopedSeatPoolsForTesting&) =
      delete;
};

}  // namespace corvane::models

#endif  // CORVANE_MODELS_SEAT_POOL_H_
