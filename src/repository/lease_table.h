// The lease table: one ordered list of lease slots. Slots are only appended,
// never moved; the first slot that is not live is reused by the next create,
// and slot order decides every tie. Indexed so that every operation except
// the counts and the list costs O(log n) at a million slots.
#ifndef CORVANE_REPOSITORY_LEASE_TABLE_H_
#define CORVANE_REPOSITORY_LEASE_TABLE_H_

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "models/floating_license.h"
#include "models/seat_pool.h"
#include "repository/packed_lease.h"
#include "repository/slot_index.h"

namespace corvane::repository {

using models::FloatingLicense;

class TableSnapshot;

// The number a change's recorder gave it (the journal's record number, from
// 1 in the order of the changes), 0 when nothing recorded it. A take, renew
// or drop answers the number of its change, so that its answer can wait
// for that record.
using ChangeNumber = uint64_t;

// What a drop did: whether its id named a slot, and the number of the
// change that emptied it. No comparison with a bool: test Found.
struct DropResult {
  bool Found = false;
  ChangeNumber Change = 0;
  explicit operator bool() const { return Found; }
};

// Told of every change of the table, in the order the changes happen, while
// the table's lock is held: it must be quick and must not call the table.
// The journal writes each change as a record, and answers its number.
class TableChanges {
 public:
  virtual ~TableChanges() = default;
  // `after` was stored in a slot: a new lease (`before` null), or a lease
  // that replaced `before`, the same lease as it was.
  virtual ChangeNumber Stored(const PackedLease* before,
                              const PackedLease& after) = 0;
  virtual ChangeNumber Dropped(std::string_view id) = 0;
  virtual void Swept(std::string_view id) = 0;
};

// Why a pool refused a take: the reason's index (0: no free seat) for the
// pool's counts by reason, and for the usage events its name and the group
// of the rule that refused (both empty without a policy).
struct Denial {
  uint8_t reason = 0;
  std::string_view reason_name;
  std::string_view group;
  // The refused client's user hash (empty when it sent none).
  std::string_view user_hash;
};

// Told, while the table's lock is held, what the usage history counts:
// each pool's exact count of live leases at every minute boundary (read
// before the first change at or past it, so nothing changed in between),
// then each change. Every pool's live leases are counted while it is set.
// Must be quick and must not call the table.
class TableUsage {
 public:
  virtual ~TableUsage() = default;
  // `pool` held `live` live leases at `at`: a minute boundary, or the
  // moment counting started or ended.
  virtual void MinuteStarted(int64_t at, models::PoolIndex pool,
                             int64_t live) = 0;
  // A new lease; `live_after` counts it.
  virtual void Took(int64_t now, const PackedLease& lease,
                    int64_t live_after) = 0;
  // A renew or a refresh.
  virtual void Renewed(int64_t now, models::PoolIndex pool) = 0;
  // A lease removed by a drop, `live` at `now` or not; `revoked` when an
  // administrator sent it.
  virtual void Dropped(int64_t now, const PackedLease& lease, bool live,
                       bool revoked) = 0;
  // A lease the sweep found lapsed.
  virtual void Lapsed(const PackedLease& lease) = 0;
  // A take that `pool` refused; under a policy, `denial` says why.
  virtual void Denied(int64_t now, models::PoolIndex pool, std::string_view ip,
                      std::string_view hostname, bool offline,
                      const Denial& denial) = 0;
};

// Told of each lease the sweep found lapsed, and the pool whose seat it
// held, while the table's lock still holds that change (so a log line of
// it comes before those of later changes). Must be quick and must not call
// the table.
class TableLapses {
 public:
  virtual ~TableLapses() = default;
  virtual void Lapsed(const FloatingLicense& lease, models::PoolIndex pool) = 0;
};

// Records nothing: set, it only has the table count each pool's live
// leases (tests and benchmarks of what those counts make fast).
class NoTableUsage final : public TableUsage {
 public:
  void MinuteStarted(int64_t, models::PoolIndex, int64_t) override {}
  void Took(int64_t, const PackedLease&, int64_t) override {}
  void Renewed(int64_t, models::PoolIndex) override {}
  void Dropped(int64_t, const PackedLease&, bool, bool) override {}
  void Lapsed(const PackedLease&) override {}
  void Denied(int64_t, models::PoolIndex, std::string_view, std::string_view,
              bool, const Denial&) override {}
};

// The reasons a pool refuses a take for, counted apart (the policy names
// them; 0 is a full pool).
inline constexpr size_t kDenialReasons = 8;

// The live leases of one seat pool at one moment, and the takes it refused.
struct PoolUsage {
  int64_t InUse = 0;
  int64_t OfflineInUse = 0;
  int64_t Denied = 0;
  std::array<int64_t, kDenialReasons> DeniedByReason{};
};

// Where a lease counts among its pool's rules, fixed when it is taken: the
// reservation whose seat it holds (-1: none), the maxima whose groups it
// was in (bit i: the pool's i-th maximum), and whether it counts for its
// userHash. Empty for every lease of a pool without rules.
struct RuleMarks {
  int16_t reservation = -1;
  uint64_t maxima = 0;
  bool user = false;
  bool Empty() const { return reservation < 0 && maxima == 0 && !user; }
  bool operator==(const RuleMarks&) const = default;
};

// Which bound on the number of leases a new lease would pass, if any.
enum class LeaseCap : uint8_t { kWithin, kPerAddress, kInAll };

// What a step of giving back memory took out of the table: freed when it
// is destroyed, after the table's lock, so that no holding pays for it.
struct GivenBack {
  std::unique_ptr<char[]> texts;
  // Freeing the records of the slots cut in the order they were made gives
  // the allocator's top back to the system a piece at a time, a system
  // call each: not under the lock.
  std::vector<PackedLease> records;
  std::vector<std::unique_ptr<PackedLease[]>> chunks;
  std::vector<int64_t> tree;
  std::vector<std::shared_ptr<void>> indexes;
};

// Where a shrink of the indexes stands after one step.
enum class ShrinkStep : uint8_t { kDone, kMore, kNeedsTree };

// The slots and their indexes, without a lock. Every operation that depends
// on liveness takes the time it judges by.
class LeaseSlots {
 public:
  LeaseSlots() = default;
  // The indexes hold the address of the slots.
  LeaseSlots(const LeaseSlots&) = delete;
  LeaseSlots& operator=(const LeaseSlots&) = delete;

  std::optional<FloatingLicense> GetFloatingLicense(std::string_view id,
                                                    int64_t now) const;
  // Matches only slots of the same kind (online or offline) in the default
  // pool: an offline fingerprint that equals an online client's key must not
  // reach its lease.
  std::optional<FloatingLicense> GetFloatingLicenseByFingerprint(
      std::string_view fingerprint, bool offline, int64_t now) const;
  // The same within one seat pool: a client holds one lease per pool.
  std::optional<FloatingLicense> GetFloatingLicenseByFingerprint(
      std::string_view fingerprint, bool offline, models::PoolIndex pool,
      int64_t now) const;
  // True when `pool` has no seat limit, or fewer live leases than seats.
  bool HasFreeSeat(models::PoolIndex pool, int64_t now) const;
  // Whether a new lease for a client at `ip`, stored at `now`, stays within
  // `per_address` leases credited to that address and `in_all` live leases
  // (0: no bound). A lease that lapsed counts for its address until the
  // sweep, unless it is in the slot this create would reuse. O(1) while
  // the table is below `in_all` valid slots; at it, a walk of the lapsed
  // expiries as LiveCount does.
  LeaseCap CheckLeaseCaps(std::string_view ip, int64_t now, int64_t per_address,
                          int64_t in_all) const;
  // The valid slots credited to `ip`: its live leases and those lapsed that
  // wait for the sweep.
  int64_t HeldBy(std::string_view ip) const;
  // The addresses that hold a valid slot.
  size_t HoldingAddresses() const { return held_by_address_.size(); }
  // Counts a take that `pool` refused.
  void CountDenied(models::PoolIndex pool);
  void CountDenied(models::PoolIndex pool, int64_t now, std::string_view ip,
                   std::string_view hostname, bool offline,
                   const Denial& denial = {});
  // Every pool's usage, by pool index (PoolCount() entries). The counts
  // here come from each pool's counts by expiry, never from a pass over the
  // slots: an admin read must not hold the lock for a million slots.
  std::vector<PoolUsage> GetPoolUsage(int64_t now) const;
  int64_t GetFloatingLicensesCount(int64_t now) const;
  int64_t GetOfflineFloatingLicensesCount(int64_t now) const;
  std::vector<FloatingLicense> GetFloatingLicenses(int64_t now) const;
  // The changes answer their number (see TableChanges).
  ChangeNumber CreateFloatingLicense(const FloatingLicense& record,
                                     int64_t now);
  // A new lease counted in its pool's rules by `marks`.
  ChangeNumber CreateFloatingLicense(const FloatingLicense& record, int64_t now,
                                     const RuleMarks& marks);
  // The same for a record already packed (a restore packs a million saved
  // leases while it reads them).
  ChangeNumber CreateFloatingLicense(PackedLease record, int64_t now);
  // No change (0) when no slot holds `record.Id`.
  ChangeNumber UpdateFloatingLicense(const FloatingLicense& record);
  ChangeNumber UpdateFloatingLicense(const FloatingLicense& record,
                                     int64_t now);
  DropResult DeleteFloatingLicense(std::string_view id);
  // `revoked`: an administrator sent the drop.
  DropResult DeleteFloatingLicense(std::string_view id, int64_t now,
                                   bool revoked);
  // Makes room for `slots` slots in all, `offline` of them offline, so that
  // filling a table with a million saved leases never regrows an index.
  void Reserve(size_t slots, size_t offline);
  // The restore's fill of an empty table: the table that creating each of
  // `leases` in order would make, with the id index built on a second
  // thread meanwhile (a quarter of a restart is index inserts, each a cache
  // miss or two). Only while the table is empty, reports nothing and has no
  // snapshot, and only when every lease is live at `now`; otherwise it
  // changes nothing and answers false. Takes the leases on success.
  bool FillRestored(std::vector<PackedLease>& leases, int64_t now);

  // The first valid slot at or after `from` that is expired at `now`; clears
  // its IsValid and returns its index, or kNoSlot. The sweep calls it in a
  // loop, one slot per lock holding. The slot keeps its id, fingerprint and
  // times, by which a drop still finds it; with `given_back` set its other
  // texts and metadata are emptied (a large block is replaced and the old
  // one goes to `given_back`, to be freed after the lock), since nothing
  // reads them again: a swept slot is never live, a drop resets it and an
  // update overwrites it whole.
  uint32_t SweepNext(uint32_t from, int64_t now, FloatingLicense* swept,
                     GivenBack* given_back = nullptr);
  // Cuts off up to `count` slots that are not valid from the end (fewer
  // once 100 us have passed), and answers how many. A create takes the first
  // slot that is not live, so it fills the slots before them or appends where
  // the first cut one was: the order of the leases is the same with them or
  // without. Only a drop by the id of a swept slot that was cut answers not
  // found, as after a restart. None while a snapshot runs (it reads the slots
  // up to the count it began with).
  size_t TrimTail(size_t count, GivenBack* given_back);
  // One step of giving back the room the indexes keep after the table
  // shrank: an index far larger than its entries is copied into a smaller
  // one, up to `count` slots (or 100 us) per step, a step per holding, while
  // every change goes on reaching both. kNeedsTree: the expiry tree wants
  // `*tree` made (MinTree::ShrunkTree(*tree_cap)) outside the lock first.
  // kDone once no index is left to shrink.
  ShrinkStep ShrinkIndexes(size_t count, std::vector<int64_t>* tree,
                           uint32_t* tree_cap, GivenBack* given_back);

  size_t size() const { return slots_.size(); }
  FloatingLicense slot(size_t i) const { return slots_[i].Unpack(); }
  const PackedLease& packed(size_t i) const { return slots_[i]; }

  // Where changes are reported (null: nowhere). Set while nothing changes
  // the table, e.g. after the restore and before serving.
  void SetChanges(TableChanges* changes) { changes_ = changes; }

  // Starts reporting usage to `usage` at `now`: from here on every pool's
  // live leases are counted, and each pool's count at `now` opens its
  // minute. Set once, e.g. after the restore.
  void SetUsage(TableUsage* usage, int64_t now);
  // Reports the minute boundaries up to `now` that no change has reported
  // yet: the usage writer calls it when a minute passed without a change.
  void PassMinutes(int64_t now);
  // Reports every pool's count at `now`, which ends its open minute there.
  void EndMinutes(int64_t now);
  // The live leases of `pool` at `now`.
  int64_t LiveIn(models::PoolIndex pool, int64_t now) const;
  // The live offline leases of `pool` at `now`.
  int64_t OfflineLiveIn(models::PoolIndex pool, int64_t now) const;
  // The live leases of `pool` counted in its reservation `i`, its maximum
  // `i`, or for `user_hash`: each from counts by expiry, as LiveIn.
  int64_t ReservedLive(models::PoolIndex pool, size_t i, int64_t now) const;
  int64_t MaximumLive(models::PoolIndex pool, size_t i, int64_t now) const;
  int64_t UserLive(models::PoolIndex pool, std::string_view user_hash,
                   int64_t now) const;
  // Counts the lease in `slot` by `marks` from here on: for leases that
  // were restored, which carry no marks of their own.
  void Remark(uint32_t slot, const RuleMarks& marks);
  // Where the lease in `slot` counts (empty for one taken without rules).
  RuleMarks MarksOf(uint32_t slot) const {
    return slot < marks_.size() ? marks_[slot] : RuleMarks{};
  }
  // All live leases at `now`, from the pools' counts.
  int64_t LiveCount(int64_t now) const;

 private:
  friend class TableSnapshot;

  // What a seat pool keeps beyond the shared indexes: the fingerprint
  // indexes of a pool other than the default (which uses by_fingerprint_),
  // and its valid slots (and the offline ones among them) counted by their
  // ExpiresAt, from which its live leases are counted without a pass over
  // the slots. Leases renewed in the same second share one entry, so a map
  // holds about as many entries as a lease lasts seconds, however many
  // leases there are.
  // Valid slots counted by their ExpiresAt, as a pool's seats are.
  struct ExpiryCount {
    int64_t valid = 0;
    std::map<int64_t, int64_t> by_expiry;
    void Add(int64_t expires_at);
    void Remove(int64_t expires_at);
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const {
      return boost::hash<std::string_view>()(text);
    }
  };
  // The counts a pool's rules read, kept by the marks of its leases:
  // reservations and maxima by their index, users by userHash (entries of
  // none are erased).
  struct RuleCounts {
    std::vector<ExpiryCount> reserved;
    std::vector<ExpiryCount> maxima;
    boost::unordered_flat_map<std::string, ExpiryCount, TextHash,
                              std::equal_to<>>
        by_user;
  };
  struct PoolSlots {
    explicit PoolSlots(const void* slots);
    StringSlots by_fingerprint[2];  // [Offline]
    int64_t valid = 0;
    std::map<int64_t, int64_t> valid_by_expiry;
    int64_t offline_valid = 0;
    std::map<int64_t, int64_t> offline_by_expiry;
    int64_t denied = 0;
    std::array<int64_t, kDenialReasons> denied_by_reason{};
    std::unique_ptr<RuleCounts> rules;  // made at the first marked lease
  };
  // Made at a pool's first lease while pools are listed, so a table made
  // before the pools were set still counts them.
  PoolSlots& PoolState(models::PoolIndex pool);
  const PoolSlots* FindPool(models::PoolIndex pool) const;
  const StringSlots* Fingerprints(models::PoolIndex pool, bool offline) const;
  // The fingerprint index that holds `r`, by its pool and kind.
  StringSlots& FingerprintsOf(const PackedLease& r);
  // Enters and removes a valid slot in its pool's seat count.
  void CountSeat(uint32_t slot);
  void UncountSeat(uint32_t slot);
  // The same for the rule counts the slot's marks name.
  void CountRules(PoolSlots& p, uint32_t slot);
  void UncountRules(PoolSlots& p, uint32_t slot);
  static int64_t LiveIn(const PoolSlots& p, int64_t now);
  static int64_t LiveOf(int64_t valid,
                        const std::map<int64_t, int64_t>& by_expiry,
                        int64_t now);

  // Enters and removes a valid slot in its address's count.
  void CountHolder(const PackedLease& r);
  void UncountHolder(const PackedLease& r);
  // The slot the next create at `now` takes: the first that is not live, or
  // kNoSlot when it appends one.
  uint32_t FreeSlot(int64_t now) const;

  bool Live(uint32_t slot, int64_t now) const;
  // Every change of a slot's record goes through here first.
  void BeforeChange(uint32_t slot);
  // `marks` (for a new lease) replace the slot's own.
  void Store(uint32_t slot, PackedLease record,
             const RuleMarks* marks = nullptr);
  void SetMarks(uint32_t slot, const RuleMarks& marks);
  ChangeNumber Create(PackedLease record, int64_t now, const RuleMarks& marks);
  void Unindex(uint32_t slot);
  void Index(uint32_t slot);

  StableSlots<PackedLease> slots_;
  static std::string_view IdOf(const void* slots, uint32_t slot);
  static std::string_view FingerprintOf(const void* slots, uint32_t slot);
  StringSlots by_id_{&IdOf, &slots_};
  StringSlots by_fingerprint_[2] = {{&FingerprintOf, &slots_},
                                    {&FingerprintOf, &slots_}};  // [Offline]
  MinTree valid_expiry_;  // ExpiresAt of valid slots, int64 max otherwise
  // By slot, up to the last slot a lease with marks took; none at all
  // while no pool has rules.
  std::vector<RuleMarks> marks_;
  FirstSetBits invalid_;  // slots whose IsValid is false
  std::vector<std::unique_ptr<PoolSlots>> pools_;  // by pool index, or null
  // Valid slots by the address they credit (entries of none are erased),
  // and in all: a take's check of the lease caps reads them in O(1).
  struct AddressHash {
    using is_transparent = void;
    size_t operator()(std::string_view ip) const {
      return boost::hash<std::string_view>()(ip);
    }
  };
  boost::unordered_flat_map<std::string, int64_t, AddressHash, std::equal_to<>>
      held_by_address_;
  int64_t valid_ = 0;

  // ShrinkIndexes works on one index at a time, by stage: the id index, the
  // default pool's two fingerprint indexes, two for each other pool, then
  // the expiry tree and the bits; shrink_next_ is the next slot to copy.
  // ShrinkingIndex: false once `stage` is past the string indexes; `*index`
  // null for a stage that has none (the default pool's own, a pool unused).
  bool ShrinkingIndex(size_t stage, StringSlots** index);
  bool InIndex(const StringSlots& index, uint32_t slot) const;
  bool ShrinkStringIndex(StringSlots& index, size_t count,
                         GivenBack* given_back);
  ShrinkStep ShrinkTree(size_t count, std::vector<int64_t>* tree,
                        uint32_t* tree_cap, GivenBack* given_back);
  size_t shrink_stage_ = 0;
  uint32_t shrink_next_ = 0;

  // The running snapshots: a save and admin lists may overlap.
  std::vector<TableSnapshot*> snapshots_;
  TableChanges* changes_ = nullptr;
  TableUsage* usage_ = nullptr;
  int64_t minute_ = 0;  // the minute usage was last reported in
};

// A copy of the live leases as they were at one moment, taken in pieces
// (one lock holding each) while the table goes on changing, so that a save
// of a million leases never stalls requests for long yet holds one whole
// snapshot. Every call is made under the table's lock. Begin fixes the
// moment (false, and nothing begun, when this one runs already or
// kMaxSnapshots run on the slots); until End, a slot that is about to
// change before it was copied keeps its old record aside here.
class TableSnapshot {
 public:
  // Each running snapshot costs every change a check.
  static constexpr size_t kMaxSnapshots = 8;

  TableSnapshot() = default;
  TableSnapshot(const TableSnapshot&) = delete;
  TableSnapshot& operator=(const TableSnapshot&) = delete;

  // With `hold`, every slot that changes keeps its record of the moment
  // until End, visited or not, so that At can read any slot as it was.
  bool Begin(LeaseSlots& slots, bool hold = false);
  // Appends the records live at `now` of the next `count` slots, as they
  // were when the snapshot began, in slot order, packed (unpacking them is
  // left to after the lock), and their slots to `slots` if given. Stops
  // early once `bytes` of texts are copied, so that leases with large
  // metadata do not hold the lock longer. False once every slot of that
  // moment has been copied.
  bool Copy(size_t count, int64_t now, std::vector<PackedLease>* out) {
    return Copy(count, SIZE_MAX, now, out, nullptr);
  }
  bool Copy(size_t count, size_t bytes, int64_t now,
            std::vector<PackedLease>* out, std::vector<uint32_t>* slots);
  // Calls each(slot, record) for the records live at `now` of the next
  // `count` slots, as they were when the snapshot began, in slot order,
  // without copying them. False once every slot of that moment was visited.
  template <typename Each>
  bool Visit(size_t count, int64_t now, Each&& each);
  // Begun with `hold`: the record of `slot` as it was when the snapshot
  // began, when it was live at `now` then; null otherwise.
  const PackedLease* At(uint32_t slot, int64_t now) const;
  void End();

 private:
  friend class LeaseSlots;
  void BeforeChange(uint32_t slot);
  const PackedLease& Record(uint32_t slot) const;

  LeaseSlots* slots_ = nullptr;
  bool hold_ = false;
  size_t end_ = 0;   // slots that existed when it began
  size_t next_ = 0;  // slots below this are copied
  std::unordered_map<uint32_t, PackedLease> kept_;  // old records
};

template <typename Each>
bool TableSnapshot::Visit(size_t count, int64_t now, Each&& each) {
  if (slots_ == nullptr) return false;
  const size_t end = next_ + std::min(count, end_ - next_);
  for (size_t i = next_; i < end; ++i) {
    const auto slot = static_cast<uint32_t>(i);
    const PackedLease& r = Record(slot);
    if (r.Live(now)) each(slot, r);
    if (!hold_ && !kept_.empty()) kept_.erase(slot);
  }
  next_ = end;
  return end < end_;
}

// Who holds the table's lock: the hold-time metrics count each apart, and
// the readers among them let a waiting writer go first.
enum class LockHolder : uint8_t {
  kTake,
  kRenew,
  kDrop,
  kSweep,
  kSave,
  kList,
  kPage,
  kStats,
  kHealth,
  kScrape,
  kUsage,
  kRead,
  kOther,
};
inline constexpr size_t kLockHolders = 13;
std::string_view LockHolderName(LockHolder holder);

// Told how long each holding of a table's lock took.
class LockHoldTimes {
 public:
  virtual ~LockHoldTimes() = default;
  virtual void Held(LockHolder holder, int64_t nanos) = 0;
};

// Times every holding of every table's lock into `times` (null, the
// default: off, as it costs two clock reads per holding). Set before
// serving.
void TimeLockHolds(LockHoldTimes* times);

// The process's lease table: LeaseSlots behind one mutex. Each operation
// holds the lock for its whole look-up and write; WithLock lets a caller do a
// look-up and the store that follows under one holding. Readers (admin
// answers and saves, which take the lock a piece at a time) queue for it one
// at a time, and each waits before its holding until no take, renew, drop or
// sweep is waiting for the lock: a writer waits for at most one reader's
// holding, and a reader's pieces never starve the writers.
class LeaseTable {
 public:
  std::optional<FloatingLicense> GetFloatingLicense(std::string_view id);
  std::optional<FloatingLicense> GetFloatingLicenseByFingerprint(
      std::string_view fingerprint, bool offline);
  int64_t GetFloatingLicensesCount();
  int64_t GetOfflineFloatingLicensesCount();
  std::vector<FloatingLicense> GetFloatingLicenses();
  ChangeNumber CreateFloatingLicense(FloatingLicense record);
  ChangeNumber UpdateFloatingLicense(FloatingLicense record);
  DropResult DeleteFloatingLicense(std::string_view id, bool revoked = false);
  // The expiry sweep: clears IsValid of each expired valid slot in slot
  // order and tells `lapses` (if set) of it. Then gives back what the
  // lapsed leases held (GiveBackMemory).
  void DeleteZombieLicenses(TableLapses* lapses = nullptr);
  // The slots not valid at the end of the table are cut off, the indexes'
  // room shrunk to what they hold, and the allocator's free memory returned
  // to the system; each a piece per lock holding, and every free after it.
  // Answers the slots cut. `swept`: slots the sweep emptied just before.
  size_t GiveBackMemory(size_t swept);
  // Slots cut and index slots copied per lock holding at most: about a
  // microsecond each at a million slots, a few index look-ups.
  static constexpr size_t kTrimPiece = 256;
  static constexpr size_t kShrinkPiece = 512;
  // Pauses (10 ms at most each) for running snapshots to end before the
  // cut is left to the next sweep.
  static constexpr int kMaxTrimWaits = 200;
  // Slots swept or cut at least, for the allocator to be asked to return
  // what they freed (a trim walks its free lists).
  static constexpr size_t kReleaseAfter = 1024;

  template <typename F>
  auto WithLock(F&& f) {
    return WithLock(LockHolder::kOther, std::forward<F>(f));
  }
  template <typename F>
  auto WithLock(LockHolder holder, F&& f) {
    const Hold hold(*this, holder);
    return f(slots_);
  }

 private:
  // One holding of the lock, timed when TimeLockHolds is on.
  class Hold {
   public:
    Hold(LeaseTable& table, LockHolder holder);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    LeaseTable& table_;
    LockHolder holder_;
    LockHoldTimes* times_ = nullptr;  // set when timed
    int64_t began_ = 0;               // steady nanoseconds
  };
  static bool IsWriter(LockHolder holder) {
    return holder <= LockHolder::kSweep;
  }
  void YieldToWriters();

  std::mutex mu_;
  std::mutex readers_mu_;  // held by a reader before and while it holds mu_
  std::atomic<int> writers_waiting_{0};
  LeaseSlots slots_;
};

// Ends a begun snapshot under the table's lock when it leaves scope, also
// when its reader throws (out of memory).
class EndSnapshotOnExit {
 public:
  EndSnapshotOnExit(LeaseTable& table, TableSnapshot& snapshot,
                    LockHolder holder = LockHolder::kOther)
      : table_(table), snapshot_(snapshot), holder_(holder) {}
  ~EndSnapshotOnExit() {
    table_.WithLock(holder_, [this](LeaseSlots&) { snapshot_.End(); });
  }
  EndSnapshotOnExit(const EndSnapshotOnExit&) = delete;
  EndSnapshotOnExit& operator=(const EndSnapshotOnExit&) = delete;

 private:
  LeaseTable& table_;
  TableSnapshot& snapshot_;
  LockHolder holder_;
};

// Calls `each` for the table's live leases in slot order as they were at
// one moment, copying at most `chunk` slots (and kPieceBytes of texts) per
// holding of the lock and calling `each` outside it; `fixed` (if set) runs
// under the lock at the moment itself.
inline constexpr size_t kPieceBytes = 1 << 20;
// Begins `snapshot` on `table`'s slots under one holding by `holder`,
// running `fixed` (if set) at its moment, which it answers (the time read
// under the lock). With kMaxSnapshots running already it waits for one to
// end: a reader never holds the lock for the whole table instead.
int64_t BeginSnapshot(
    LeaseTable& table, LockHolder holder, TableSnapshot& snapshot, bool hold,
    const std::function<void(LeaseSlots&, int64_t now)>& fixed);
void ForEachLiveLease(LeaseTable& table, LockHolder holder, size_t chunk,
                      const std::function<void(const LeaseSlots&)>& fixed,
                      const std::function<void(const PackedLease&)>& each);

}  // namespace corvane::repository

#endif  // CORVANE_REPOSITORY_LEASE_TABLE_H_
