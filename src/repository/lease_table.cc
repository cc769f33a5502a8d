// Lease table operations over the slot indexes.
#include "repository/lease_table.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

#include "common/clock.h"
#include "platform/platform.h"

namespace corvane::repository {
namespace {

// Stands in the expiry tree for a slot without a valid lease. A search for values below a
// threshold compares strictly, so the largest int64_t is never found, whatever the threshold.
constexpr int64_t kNotValid = std::numeric_limits<int64_t>::max();

// A valid lease is expired at `now` exactly when its ExpiresAt lies below
// this threshold (ExpiresAt + grace < now, without overflow).
int64_t ExpiryThreshold(int64_t now) {
  // With a grace of 60 and now = 1000 the threshold is 940: a lease expiring at 939 is expired,
  // one expiring at 940 is not yet. The subtraction saturates, so a very early `now` cannot wrap
  // round to a late threshold.
  return clock::SaturatingSub(now, models::GracePeriod());
}

// Rounds down to a multiple of 60, also below zero, where % alone gives a negative remainder: 125
// gives 120, and -5 gives -60 rather than 0.
int64_t MinuteOf(int64_t t) { return t - ((t % 60) + 60) % 60; }

// The time a piece of the memory give-back may take under the lock.
constexpr auto kPieceTime = std::chrono::microseconds(100);

}  // namespace

// The string indexes call this back with an untyped pointer to read a slot's key, so `slots` must
// be the address of the table's slot store. Add(slot) passes no key: the record has to be in its
// slot before it is indexed.
std::string_view LeaseSlots::IdOf(const void* slots, uint32_t slot) {
  return (*static_cast<const StableSlots<PackedLease>*>(slots))[slot].Id();
}

std::string_view LeaseSlots::FingerprintOf(const void* slots, uint32_t slot) {
  return (*static_cast<const StableSlots<PackedLease>*>(slots))[slot]
      .Fingerprint();
}

bool LeaseSlots::Live(uint32_t slot, int64_t now) const {
  return slots_[slot].Live(now);
}

// Two indexes, picked by the offline flag used as a subscript: [0] for leases that are not
// offline, [1] for offline ones.
LeaseSlots::PoolSlots::PoolSlots(const void* slots)
    : by_fingerprint{{&FingerprintOf, slots}, {&FingerprintOf, slots}} {}

// Creates the pool's state on first use. The state sits behind a pointer, so a reference to it
// stays good when pools_ grows for a higher pool. The default pool gets a state too, for its
// counts, though its fingerprints are indexed in by_fingerprint_ of the table.
LeaseSlots::PoolSlots& LeaseSlots::PoolState(models::PoolIndex pool) {
  if (pool >= pools_.size()) pools_.resize(pool + size_t{1});
  if (!pools_[pool]) pools_[pool] = std::make_unique<PoolSlots>(&slots_);
  return *pools_[pool];
}

// The const counterpart of PoolState: it creates nothing, and null means that the pool has had no
// state made for it, which callers read as no leases.
const LeaseSlots::PoolSlots* LeaseSlots::FindPool(
    models::PoolIndex pool) const {
  return pool < pools_.size() ? pools_[pool].get() : nullptr;
}

const StringSlots* LeaseSlots::Fingerprints(models::PoolIndex pool,
                                            bool offline) const {
  if (pool == models::kDefaultPool) return &by_fingerprint_[offline];
  const PoolSlots* p = FindPool(pool);
  return p ? &p->by_fingerprint[offline] : nullptr;
}

// Picks the index from the record's own pool and offline flag. A removal must therefore ask with
// the record as it was indexed; after either has changed it would look in the wrong index.
StringSlots& LeaseSlots::FingerprintsOf(const PackedLease& r) {
  if (r.Pool() == models::kDefaultPool) return by_fingerprint_[r.Offline()];
  return PoolState(r.Pool()).by_fingerprint[r.Offline()];
}

// Adds the slot's lease to the counts of the table, its pool and its rules. The record and its
// marks must both be in place by now. A lapsed lease stays counted as valid until it is swept,
// replaced or dropped; the live counts subtract it.
void LeaseSlots::CountSeat(uint32_t slot) {
  const PackedLease& r = slots_[slot];
  if (!r.IsValid()) return;
  ++valid_;
  PoolSlots& p = PoolState(r.Pool());
  ++p.valid;
  // A renew's expiry is mostly the latest one: hinted at the end, finding
  // or adding it costs O(1).
  auto& by_expiry = p.valid_by_expiry;
  // The map holds the number of leases per expiry: try_emplace adds a 0 only when the time is new,
  // then the count goes up, so two leases expiring at 500 give one entry 500 with 2.
  ++by_expiry.try_emplace(by_expiry.end(), r.ExpiresAt(), 0)->second;
  if (r.Offline()) {
    ++p.offline_valid;
    auto& offline = p.offline_by_expiry;
    ++offline.try_emplace(offline.end(), r.ExpiresAt(), 0)->second;
  }
  // marks_ may be shorter than the slots, since SetMarks does not grow it for empty marks; a slot
  // past its end has none.
  if (slot < marks_.size() && !marks_[slot].Empty()) CountRules(p, slot);
}

void LeaseSlots::ExpiryCount::Add(int64_t expires_at) {
  ++valid;
  ++by_expiry.try_emplace(by_expiry.end(), expires_at, 0)->second;
}

// `expires_at` must have been added before and not yet removed, as the lookup is not checked. The
// entry goes at zero, so walks over the map meet only times that still have leases.
void LeaseSlots::ExpiryCount::Remove(int64_t expires_at) {
  --valid;
  auto at = by_expiry.find(expires_at);
  if (--at->second == 0) by_expiry.erase(at);
}

// Counts the lease under each rule its marks name. The rule counts are allocated with the first
// marked lease, so a pool without rules pays only for a null pointer.
void LeaseSlots::CountRules(PoolSlots& p, uint32_t slot) {
  const PackedLease& r = slots_[slot];
  const RuleMarks& m = marks_[slot];
  if (!p.rules) p.rules = std::make_unique<RuleCounts>();
  RuleCounts& c = *p.rules;
  // A negative reservation means that the lease falls under none.
  if (m.reservation >= 0) {
    const auto i = static_cast<size_t>(m.reservation);
    if (c.reserved.size() <= i) c.reserved.resize(i + 1);
    c.reserved[i].Add(r.ExpiresAt());
  }
  // One round per set bit, lowest first: for maxima = 0b1010 the rounds take i = 1 and then i = 3,
  // as bits & (bits - 1) clears the lowest set bit.
  for (uint64_t bits = m.maxima; bits != 0; bits &= bits - 1) {
    const auto i = static_cast<size_t>(std::countr_zero(bits));
    if (c.maxima.size() <= i) c.maxima.resize(i + 1);
    c.maxima[i].Add(r.ExpiresAt());
  }
  if (m.user) {
    // The key is a copy of its own, because the count can outlive the record whose hash started
    // it.
    c.by_user.try_emplace(std::string(r.UserHash()))
        .first->second.Add(r.ExpiresAt());
  }
}

// Mirrors CountRules and checks nothing: the slot must still hold the record and the marks it was
// counted with, or the subscripts and lookups miss their entries.
void LeaseSlots::UncountRules(PoolSlots& p, uint32_t slot) {
  const PackedLease& r = slots_[slot];
  const RuleMarks& m = marks_[slot];
  RuleCounts& c = *p.rules;
  if (m.reservation >= 0) c.reserved[m.reservation].Remove(r.ExpiresAt());
  for (uint64_t bits = m.maxima; bits != 0; bits &= bits - 1) {
    c.maxima[std::countr_zero(bits)].Remove(r.ExpiresAt());
  }
  if (m.user) {
    auto at = c.by_user.find(r.UserHash());
    at->second.Remove(r.ExpiresAt());
    // Users come and go, so an entry without leases is dropped; the reserved and maxima lists are
    // addressed by rule number and keep their places.
    if (at->second.valid == 0) c.by_user.erase(at);
  }
}

// Changes the rules a lease counts under. The order matters: it is taken out under the old marks
// and put back under the new ones, since UncountRules reads whatever marks_ holds at that moment.
void LeaseSlots::Remark(uint32_t slot, const RuleMarks& marks) {
  UncountSeat(slot);
  SetMarks(slot, marks);
  CountSeat(slot);
}

// Empty marks past the end need no entry, which keeps marks_ empty in a table without rules.
// Inside the vector they must be written, or the slot would keep the marks of its earlier lease.
void LeaseSlots::SetMarks(uint32_t slot, const RuleMarks& marks) {
  if (slot >= marks_.size()) {
    if (marks.Empty()) return;
    marks_.resize(slot + size_t{1});
  }
  marks_[slot] = marks;
}

// The reverse of CountSeat, to be called while the slot still holds the valid record that was
// counted. Once the record is overwritten or set not valid, its expiry is no longer known here and
// the counts would stay too high.
void LeaseSlots::UncountSeat(uint32_t slot) {
  const PackedLease& r = slots_[slot];
  if (!r.IsValid()) return;
  --valid_;
  if (r.Pool() >= pools_.size()) return;
  PoolSlots* p = pools_[r.Pool()].get();
  if (p == nullptr) return;
  --p->valid;
  auto at = p->valid_by_expiry.find(r.ExpiresAt());
  if (--at->second == 0) p->valid_by_expiry.erase(at);
  if (r.Offline()) {
    --p->offline_valid;
    auto off = p->offline_by_expiry.find(r.ExpiresAt());
    if (--off->second == 0) p->offline_by_expiry.erase(off);
  }
  if (slot < marks_.size() && !marks_[slot].Empty()) UncountRules(*p, slot);
}

// Looks the address up before inserting, so a string is built only for an address that holds no
// lease yet.
void LeaseSlots::CountHolder(const PackedLease& r) {
  if (!r.IsValid()) return;
  auto at = held_by_address_.find(r.Ip());
  if (at == held_by_address_.end()) {
    held_by_address_.emplace(std::string(r.Ip()), 1);
  } else {
    ++at->second;
  }
}

// The entry is erased at zero, so the map holds just the addresses that have valid leases; HeldBy
// gives 0 for the others.
void LeaseSlots::UncountHolder(const PackedLease& r) {
  if (!r.IsValid()) return;
  auto at = held_by_address_.find(r.Ip());
  if (at != held_by_address_.end() && --at->second == 0) {
    held_by_address_.erase(at);
  }
}

// Must run before the record changes, because its id, fingerprint, pool and expiry are the keys to
// remove. It leaves valid_expiry_ and invalid_ alone: Index overwrites the slot's entries there,
// and TrimTail pops them.
void LeaseSlots::Unindex(uint32_t slot) {
  const PackedLease& r = slots_[slot];
  by_id_.Remove(r.Id(), slot);
  FingerprintsOf(r).Remove(r.Fingerprint(), slot);
  UncountSeat(slot);
}

// Enters the record now in the slot everywhere. A record that is not valid is indexed by its keys
// as well, so lookups must check for themselves that a hit is live.
void LeaseSlots::Index(uint32_t slot) {
  const PackedLease& r = slots_[slot];
  by_id_.Add(slot);
  FingerprintsOf(r).Add(slot);
  // These two split the slots between them: a valid lease has its expiry here and false in
  // invalid_, any other slot has kNotValid here and true there. FreeSlot relies on this to search
  // both.
  valid_expiry_.Set(slot, r.IsValid() ? r.ExpiresAt() : kNotValid);
  invalid_.Set(slot, !r.IsValid());
  CountSeat(slot);
}

// Has to come before a slot's record is altered: it is the snapshots' one chance to save the old
// record.
void LeaseSlots::BeforeChange(uint32_t slot) {
  for (TableSnapshot* s : snapshots_) s->BeforeChange(slot);
}

// Registers the snapshot with the table and fixes its range to the slots present now. It returns
// false when this snapshot is already running or the table has kMaxSnapshots of them. The table
// keeps a plain pointer, so the snapshot must stay where it is until End.
bool TableSnapshot::Begin(LeaseSlots& slots, bool hold) {
  if (slots_ != nullptr || slots.snapshots_.size() >= kMaxSnapshots) {
    return false;
  }
  slots.snapshots_.push_back(this);
  slots_ = &slots;
  hold_ = hold;
  end_ = slots.size();
  next_ = 0;
  return true;
}

void TableSnapshot::BeforeChange(uint32_t slot) {
  // Nothing to save for slots added after Begin, nor for slots that Copy has passed already; a
  // held snapshot keeps those too, since At may still ask for them.
  if (slot >= end_ || (slot < next_ && !hold_)) return;
  kept_.try_emplace(slot,
                    slots_->slots_[slot]);  // only the first change counts
}

// Copies the live leases of the next `count` slots and returns whether slots remain. `count`
// limits the slots visited, not the leases found. `bytes` is checked before each slot, so the last
// record may go beyond it. The same `now` should be passed for all pieces, so that they agree on
// what is live.
bool TableSnapshot::Copy(size_t count, size_t bytes, int64_t now,
                         std::vector<PackedLease>* out,
                         std::vector<uint32_t>* slots) {
  if (slots_ == nullptr) return false;
  // The minimum is taken over the slots left, so a huge count cannot overflow: with next_ = 8,
  // end_ = 10 and count = 5 it gives 10.
  const size_t end = next_ + std::min(count, end_ - next_);
  size_t copied = 0;
  size_t i = next_;
  while (i < end && copied < bytes) {
    const auto slot = static_cast<uint32_t>(i++);
    auto kept = kept_.empty() ? kept_.end() : kept_.find(slot);
    const PackedLease& r =
        kept != kept_.end() ? kept->second : slots_->slots_[slot];
    if (r.Live(now)) {
      // A held snapshot keeps its old records until End; else a kept one
      // is no longer needed once copied.
      if (kept != kept_.end() && !hold_) {
        out->push_back(std::move(kept->second));
      } else {
        out->push_back(r);
      }
      // Measured on the copy in `out`, because `r` may refer to the kept record that has just been
      // moved from.
      copied += out->back().Block().size() + sizeof(PackedLease);
      if (slots != nullptr) slots->push_back(slot);
    }
    // Reached for leases that are not live as well, so the old records of a snapshot that is not
    // held shrink away as the copy advances.
    if (kept != kept_.end() && !hold_) kept_.erase(kept);
  }
  next_ = i;
  return i < end_;
}

// The record saved before its first change, or the one in the table when none was saved. The
// snapshot must be running.
const PackedLease& TableSnapshot::Record(uint32_t slot) const {
  if (!kept_.empty()) {
    auto kept = kept_.find(slot);
    if (kept != kept_.end()) return kept->second;
  }
  return slots_->slots_[slot];
}

// Null for a slot outside the snapshot or a lease not live at `now`. The pointer may lead into the
// table itself, so it is good only until the slot next changes or the snapshot ends.
const PackedLease* TableSnapshot::At(uint32_t slot, int64_t now) const {
  if (slots_ == nullptr || slot >= end_) return nullptr;
  const PackedLease& r = Record(slot);
  return r.Live(now) ? &r : nullptr;
}

// Takes the snapshot off the table's list, which the table's changes walk, so it needs the table's
// lock like they do. A second call finds nothing left to do.
void TableSnapshot::End() {
  if (slots_ != nullptr) std::erase(slots_->snapshots_, this);
  slots_ = nullptr;
  kept_.clear();
}

// Replaces a slot's record and keeps all indexes and counts in step. The old record is saved for
// snapshots and taken out of the indexes before it is overwritten; marks change between Unindex
// and Index, so the old seat is uncounted under the old marks and the new one counted under the
// new. Null `marks` leaves the slot's marks as they are.
void LeaseSlots::Store(uint32_t slot, PackedLease record,
                       const RuleMarks* marks) {
  BeforeChange(slot);
  // A renew mostly credits the address it credited: its count stays.
  const bool same_holder = slots_[slot].IsValid() && record.IsValid() &&
                           slots_[slot].Ip() == record.Ip();
  if (!same_holder) UncountHolder(slots_[slot]);
  Unindex(slot);
  if (marks != nullptr) SetMarks(slot, *marks);
  slots_[slot] = std::move(record);
  Index(slot);
  if (!same_holder) CountHolder(slots_[slot]);
}

std::optional<FloatingLicense> LeaseSlots::GetFloatingLicense(
    std::string_view id, int64_t now) const {
  uint32_t s = by_id_.First(id);
  // The index still knows swept and lapsed leases by their keys, so a hit alone does not mean that
  // the lease can be used.
  if (s == kNoSlot || !Live(s, now)) return std::nullopt;
  return slots_[s].Unpack();
}

std::optional<FloatingLicense> LeaseSlots::GetFloatingLicenseByFingerprint(
    std::string_view fingerprint, bool offline, int64_t now) const {
  return GetFloatingLicenseByFingerprint(fingerprint, offline,
                                         models::kDefaultPool, now);
}

std::optional<FloatingLicense> LeaseSlots::GetFloatingLicenseByFingerprint(
    std::string_view fingerprint, bool offline, models::PoolIndex pool,
    int64_t now) const {
  const StringSlots* index = Fingerprints(pool, offline);
  if (index == nullptr) return std::nullopt;
  uint32_t s = index->First(fingerprint);
  if (s == kNoSlot || !Live(s, now)) return std::nullopt;
  return slots_[s].Unpack();
}

// A pool without a seat limit always has room. This only answers: Create does not check seats, so
// both calls belong in one lock holding.
bool LeaseSlots::HasFreeSeat(models::PoolIndex pool, int64_t now) const {
  const std::optional<int64_t> seats = models::PoolAt(pool).Seats;
  if (!seats) return true;
  const PoolSlots* p = FindPool(pool);
  if (p == nullptr) return *seats > 0;
  if (p->valid < *seats) return true;
  // Valid leases that lapsed still hold their slot until the sweep; the
  // seat is free once enough of them have: walk no further than that.
  const int64_t needed = p->valid - *seats + 1;
  const int64_t threshold = ExpiryThreshold(now);
  int64_t lapsed = 0;
  for (auto it = p->valid_by_expiry.begin();
       it != p->valid_by_expiry.end() && it->first < threshold &&
       lapsed < needed;
       ++it) {
    lapsed += it->second;
  }
  return lapsed >= needed;
}

// The lowest slot that a create may take, whether not valid or lapsed. kNoSlot is greater than any
// real slot, so the minimum gives it only when both searches find nothing.
uint32_t LeaseSlots::FreeSlot(int64_t now) const {
  return std::min(invalid_.First(),
                  valid_expiry_.FirstBelow(ExpiryThreshold(now)));
}

// Counts valid leases, including lapsed ones that were not swept yet.
int64_t LeaseSlots::HeldBy(std::string_view ip) const {
  auto at = held_by_address_.find(ip);
  return at != held_by_address_.end() ? at->second : 0;
}

// A cap of 0 or less is off. The answer looks ahead to the slot Create will take, so it holds only
// with the same `now` and no change of the table in between. With a cap of 2 and 2 leases held, a
// create passes when it would overwrite a lapsed lease of that same address.
LeaseCap LeaseSlots::CheckLeaseCaps(std::string_view ip, int64_t now,
                                    int64_t per_address, int64_t in_all) const {
  if (per_address > 0) {
    int64_t held = HeldBy(ip);
    if (held >= per_address) {
      // A lapsed lease of the same address in the slot the create takes is
      // replaced, not added to.
      const uint32_t reused = FreeSlot(now);
      if (reused != kNoSlot && slots_[reused].IsValid() &&
          slots_[reused].Ip() == ip) {
        --held;
      }
      if (held >= per_address) return LeaseCap::kPerAddress;
    }
  }
  // The valid slots bound the live leases from above: only at the bound
  // are the lapsed ones told apart.
  if (in_all > 0 && valid_ >= in_all && LiveCount(now) >= in_all) {
    return LeaseCap::kInAll;
  }
  return LeaseCap::kWithin;
}

void LeaseSlots::CountDenied(models::PoolIndex pool) {
  CountDenied(pool, clock::Now(), {}, {}, false);
}

void LeaseSlots::CountDenied(models::PoolIndex pool, int64_t now,
                             std::string_view ip, std::string_view hostname,
                             bool offline, const Denial& denial) {
  // Here and in the other changes the passed minutes are reported first, as their numbers are
  // worked out from the counts as they stand before the change.
  PassMinutes(now);
  PoolSlots& p = PoolState(pool);
  ++p.denied;
  // An unknown reason is counted under 0, so the subscript stays within the array.
  ++p.denied_by_reason[denial.reason < kDenialReasons ? denial.reason : 0];
  if (usage_ != nullptr) {
    usage_->Denied(now, pool, ip, hostname, offline, denial);
  }
}

// With by_expiry = {900: 2, 950: 3}, valid = 5 and a threshold of 940, the two leases at 900 have
// lapsed and 3 are live. The map is in order of expiry, so the walk can stop at the first time
// that is not below the threshold.
int64_t LeaseSlots::LiveOf(int64_t valid,
                           const std::map<int64_t, int64_t>& by_expiry,
                           int64_t now) {
  // The valid leases less those that lapsed and wait for the sweep: no
  // more than a sweep interval's seconds to walk.
  const int64_t threshold = ExpiryThreshold(now);
  int64_t lapsed = 0;
  for (auto it = by_expiry.begin();
       it != by_expiry.end() && it->first < threshold; ++it) {
    lapsed += it->second;
  }
  return valid - lapsed;
}

int64_t LeaseSlots::LiveIn(const PoolSlots& p, int64_t now) {
  return LiveOf(p.valid, p.valid_by_expiry, now);
}

int64_t LeaseSlots::LiveIn(models::PoolIndex pool, int64_t now) const {
  const PoolSlots* p = FindPool(pool);
  return p != nullptr ? LiveIn(*p, now) : 0;
}

int64_t LeaseSlots::OfflineLiveIn(models::PoolIndex pool, int64_t now) const {
  const PoolSlots* p = FindPool(pool);
  return p != nullptr ? LiveOf(p->offline_valid, p->offline_by_expiry, now) : 0;
}

// A rule gets its entry with the first lease counted under it, so a number past the end of the
// list means 0, not an error.
int64_t LeaseSlots::ReservedLive(models::PoolIndex pool, size_t i,
                                 int64_t now) const {
  const PoolSlots* p = FindPool(pool);
  if (p == nullptr || !p->rules || i >= p->rules->reserved.size()) return 0;
  const ExpiryCount& c = p->rules->reserved[i];
  return LiveOf(c.valid, c.by_expiry, now);
}

int64_t LeaseSlots::MaximumLive(models::PoolIndex pool, size_t i,
                                int64_t now) const {
  const PoolSlots* p = FindPool(pool);
  if (p == nullptr || !p->rules || i >= p->rules->maxima.size()) return 0;
  const ExpiryCount& c = p->rules->maxima[i];
  return LiveOf(c.valid, c.by_expiry, now);
}

int64_t LeaseSlots::UserLive(models::PoolIndex pool, std::string_view user_hash,
                             int64_t now) const {
  const PoolSlots* p = FindPool(pool);
  if (p == nullptr || !p->rules) return 0;
  auto at = p->rules->by_user.find(user_hash);
  if (at == p->rules->by_user.end()) return 0;
  return LiveOf(at->second.valid, at->second.by_expiry, now);
}

// Each valid lease is counted in exactly one pool, the default pool included, so the sum over the
// pools is the whole table.
int64_t LeaseSlots::LiveCount(int64_t now) const {
  int64_t live = 0;
  for (const auto& p : pools_) {
    if (p) live += LiveIn(*p, now);
  }
  return live;
}

void LeaseSlots::SetUsage(TableUsage* usage, int64_t now) {
  usage_ = usage;
  if (usage_ == nullptr) return;
  // Every pool is counted from its first lease on; the usage history also
  // reports those that have none yet.
  for (size_t i = 0; i < models::PoolCount(); ++i) {
    PoolState(static_cast<models::PoolIndex>(i));
  }
  // Set before EndMinutes, so that no minute counts as passed and only the present numbers are
  // reported.
  minute_ = MinuteOf(now);
  EndMinutes(now);
}

// Reports the live leases at the start of each minute since the last call. The past values can be
// worked out now because only the time has changed them: LiveIn is asked for each minute's own
// time. It must therefore run before a change, never after.
void LeaseSlots::PassMinutes(int64_t now) {
  if (usage_ == nullptr) return;
  const int64_t minute = MinuteOf(now);
  // With minute_ = 120 and now = 250 this reports the minutes 180 and 240.
  for (int64_t at = minute_ + 60; at <= minute; at += 60) {
    bool any = false;
    for (size_t i = 0; i < pools_.size(); ++i) {
      if (!pools_[i]) continue;
      const int64_t live = LiveIn(*pools_[i], at);
      usage_->MinuteStarted(at, static_cast<models::PoolIndex>(i), live);
      any = any || live > 0;
    }
    // Nothing changes between here and `now`: once no lease is live, the
    // minutes up to the last are empty and give no rows.
    if (!any && at < minute - 60) at = minute - 60;
  }
  // A clock that was set back does not move minute_ back, so a minute already reported is not
  // reported again.
  if (minute > minute_) minute_ = minute;
}

// Reports the numbers at `now` itself, after the full minutes before it.
void LeaseSlots::EndMinutes(int64_t now) {
  if (usage_ == nullptr) return;
  PassMinutes(now);
  for (size_t i = 0; i < pools_.size(); ++i) {
    if (!pools_[i]) continue;
    usage_->MinuteStarted(now, static_cast<models::PoolIndex>(i),
                          LiveIn(*pools_[i], now));
  }
}

std::vector<PoolUsage> LeaseSlots::GetPoolUsage(int64_t now) const {
  std::vector<PoolUsage> usage(models::PoolCount());
  for (size_t i = 0; i < usage.size() && i < pools_.size(); ++i) {
    const PoolSlots* p = pools_[i].get();
    if (p == nullptr) continue;
    usage[i].InUse = LiveIn(*p, now);
    usage[i].OfflineInUse = LiveOf(p->offline_valid, p->offline_by_expiry, now);
    usage[i].Denied = p->denied;
    usage[i].DeniedByReason = p->denied_by_reason;
  }
  return usage;
}

int64_t LeaseSlots::GetFloatingLicensesCount(int64_t now) const {
  return LiveCount(now);
}

int64_t LeaseSlots::GetOfflineFloatingLicensesCount(int64_t now) const {
  int64_t live = 0;
  for (const auto& p : pools_) {
    if (p) live += LiveOf(p->offline_valid, p->offline_by_expiry, now);
  }
  return live;
}

std::vector<FloatingLicense> LeaseSlots::GetFloatingLicenses(
    int64_t now) const {
  std::vector<FloatingLicense> out;
  slots_.ForEach([&](const PackedLease& r) {
    if (r.Live(now)) out.push_back(r.Unpack());
  });
  return out;
}

ChangeNumber LeaseSlots::CreateFloatingLicense(const FloatingLicense& record,
                                               int64_t now) {
  return CreateFloatingLicense(PackedLease(record), now);
}

ChangeNumber LeaseSlots::CreateFloatingLicense(PackedLease record,
                                               int64_t now) {
  // Empty marks are passed on, not left out, so the marks of the slot's former lease are cleared.
  return Create(std::move(record), now, RuleMarks{});
}

ChangeNumber LeaseSlots::CreateFloatingLicense(const FloatingLicense& record,
                                               int64_t now,
                                               const RuleMarks& marks) {
  return Create(PackedLease(record), now, marks);
}

// Puts the lease into the lowest free slot or adds a slot at the end. It checks neither seats nor
// caps. Changes and usage are told last, when the new lease is in place and counted.
ChangeNumber LeaseSlots::Create(PackedLease record, int64_t now,
                                const RuleMarks& marks) {
  PassMinutes(now);
  // First slot that is not live: either not valid, or valid and expired.
  uint32_t slot = FreeSlot(now);
  if (slot != kNoSlot) {
    Store(slot, std::move(record), &marks);
  } else {
    slot = static_cast<uint32_t>(slots_.size());
    slots_.push_back(std::move(record));
    // Index sets the entries of an existing slot, so both trees first get a place for the new one.
    // Snapshots need no notice: the slot lies at or past the end they fixed in Begin.
    valid_expiry_.PushBack(kNotValid);
    invalid_.PushBack(false);
    SetMarks(slot, marks);
    Index(slot);
    CountHolder(slots_[slot]);
  }
  const ChangeNumber change =
      changes_ != nullptr ? changes_->Stored(nullptr, slots_[slot]) : 0;
  if (usage_ != nullptr) {
    const PackedLease& r = slots_[slot];
    usage_->Took(now, r, LiveIn(r.Pool(), now));
  }
  return change;
}

ChangeNumber LeaseSlots::UpdateFloatingLicense(const FloatingLicense& record) {
  return UpdateFloatingLicense(record, clock::Now());
}

ChangeNumber LeaseSlots::UpdateFloatingLicense(const FloatingLicense& record,
                                               int64_t now) {
  uint32_t s = by_id_.First(record.Id);
  if (s == kNoSlot) return 0;
  PassMinutes(now);
  PackedLease packed(record);
  // Told before Store, while the old record is still in the slot to be passed next to the new one.
  const ChangeNumber change =
      changes_ != nullptr ? changes_->Stored(&slots_[s], packed) : 0;
  Store(s, std::move(packed));
  if (usage_ != nullptr) usage_->Renewed(now, slots_[s].Pool());
  return change;
}

DropResult LeaseSlots::DeleteFloatingLicense(std::string_view id) {
  return DeleteFloatingLicense(id, clock::Now(), false);
}

// An unknown id gives an empty result and changes nothing. The usage is told before Store, since
// it is given the record that Store is about to overwrite.
DropResult LeaseSlots::DeleteFloatingLicense(std::string_view id, int64_t now,
                                             bool revoked) {
  uint32_t s = by_id_.First(id);
  if (s == kNoSlot) return {};
  PassMinutes(now);
  // A swept lease was reported as lapsed by the sweep already.
  if (usage_ != nullptr && slots_[s].IsValid()) {
    usage_->Dropped(now, slots_[s], Live(s, now), revoked);
  }
  const ChangeNumber change = changes_ != nullptr ? changes_->Dropped(id) : 0;
  Store(s, PackedLease{});
  return {true, change};
}

void LeaseSlots::Reserve(size_t slots, size_t offline) {
  // Keeps slots - offline below from wrapping: 10 slots with 12 offline become 10 and 0.
  offline = std::min(offline, slots);
  slots_.reserve(slots);
  by_id_.Reserve(slots);
  by_fingerprint_[true].Reserve(offline);
  by_fingerprint_[false].Reserve(slots - offline);
  valid_expiry_.Reserve(static_cast<uint32_t>(slots));
  invalid_.Reserve(static_cast<uint32_t>(slots));
}

// Fills an empty table in bulk, without telling changes or usage, which is why neither may be
// attached. All checks come before the first move, so on false `leases` is still whole; on true it
// has been emptied.
bool LeaseSlots::FillRestored(std::vector<PackedLease>& leases, int64_t now) {
  if (slots_.size() != 0 || changes_ != nullptr || usage_ != nullptr ||
      !snapshots_.empty() || leases.size() >= kNoSlot) {
    return false;
  }
  size_t offline = 0;
  for (const PackedLease& r : leases) {
    if (!r.Live(now)) return false;
    offline += r.Offline() ? 1 : 0;
  }
  // Into consecutive slots, as one create after the other would put them:
  // no slot is free or lapsed in between.
  Reserve(leases.size(), offline);
  for (PackedLease& r : leases) slots_.push_back(std::move(r));
  leases.clear();
  const auto count = static_cast<uint32_t>(slots_.size());
  // The id index touches nothing but itself and reads the slots, which stay
  // as they are until it is done.
  std::exception_ptr failed;
  // Runs on the second thread, where an escaping exception would end the process; it is carried
  // over and thrown again after the join.
  auto index_ids = [this, count, &failed] {
    try {
      for (uint32_t s = 0; s < count; ++s) by_id_.Add(s);
    } catch (...) {
      failed = std::current_exception();
    }
  };
  std::thread ids;
  try {
    ids = std::thread(index_ids);
  } catch (const std::system_error&) {
    index_ids();  // no second thread to be had: one after the other
  }
  // If the loop below throws, the thread must be joined before `ids` is destroyed, as destroying a
  // joinable std::thread terminates the process. Declared after `ids`, this guard is destroyed
  // first.
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{ids};
  // Does what Create and Index do for each slot, except for by_id_, which belongs to the other
  // thread until the join. No marks are set: restored leases start without rules.
  for (uint32_t s = 0; s < count; ++s) {
    const PackedLease& r = slots_[s];
    valid_expiry_.PushBack(kNotValid);
    invalid_.PushBack(false);
    FingerprintsOf(r).Add(s);
    valid_expiry_.Set(s, r.ExpiresAt());
    invalid_.Set(s, false);
    CountSeat(s);
    CountHolder(r);
  }
  // Joined before `failed` is read, so that the other thread's write to it is visible.
  if (ids.joinable()) ids.join();
  if (failed) std::rethrow_exception(failed);
  return true;
}

// Sweeps the first lapsed lease at or after `from` and returns its slot, or kNoSlot when there is
// none. The caller goes on at the slot after it.
uint32_t LeaseSlots::SweepNext(uint32_t from, int64_t now,
                               FloatingLicense* swept, GivenBack* given_back) {
  uint32_t s = valid_expiry_.FirstBelow(ExpiryThreshold(now), from);
  if (s == kNoSlot) return kNoSlot;
  PassMinutes(now);
  if (usage_ != nullptr) usage_->Lapsed(slots_[s]);
  BeforeChange(s);
  // Both uncounts skip records that are not valid, so they must come before SetValid(false), or
  // the lease would stay counted for good.
  UncountSeat(s);
  UncountHolder(slots_[s]);
  slots_[s].SetValid(false);
  valid_expiry_.Set(s, kNotValid);
  invalid_.Set(s, true);
  *swept = slots_[s].Unpack();
  // The id and fingerprint stay as they were: the indexes are unchanged.
  if (given_back != nullptr) given_back->texts = slots_[s].KeepOnlyKeys();
  if (changes_ != nullptr) changes_->Swept(swept->Id);
  return s;
}

// Cuts unused slots off the end, up to `count` of them, and returns how many. A slot's number is
// its position in all the indexes, so only the tail can go: the first valid lease from the end
// stops the cut, whatever is free below it.
size_t LeaseSlots::TrimTail(size_t count, GivenBack* given_back) {
  size_t cut = 0;
  // A cut costs a few cache misses in each index: a piece stops early once
  // it took its time.
  const auto until = std::chrono::steady_clock::now() + kPieceTime;
  given_back->records.reserve(std::min(count, slots_.size()));
  // A running snapshot still reads the slots up to its end, so nothing is cut while there is one.
  while (cut < count && slots_.size() > 0 && snapshots_.empty()) {
    // The clock is read at every 32nd slot only, first after 31 cuts, so each call that finds
    // something to cut makes some progress.
    if (cut % 32 == 31 && std::chrono::steady_clock::now() > until) break;
    const auto last = static_cast<uint32_t>(slots_.size() - 1);
    if (slots_[last].IsValid()) break;
    Unindex(last);
    // The record and any emptied chunks are handed out rather than freed here, under the lock.
    given_back->records.push_back(slots_.pop_back(&given_back->chunks));
    valid_expiry_.PopBack();
    invalid_.PopBack();
    ++cut;
  }
  return cut;
}

// Maps a stage number to an index: 0 is the ids, 1 and 2 the default pool's fingerprints, then two
// per pool. Stage 5 is pool 1's first index and stage 6 its second. False means past the last
// stage; true with a null index means nothing to shrink at this stage.
bool LeaseSlots::ShrinkingIndex(size_t stage, StringSlots** index) {
  *index = nullptr;
  if (stage == 0) {
    *index = &by_id_;
  } else if (stage <= 2) {
    *index = &by_fingerprint_[stage - 1];
  } else {
    // Then the fingerprint indexes of the other pools, two each.
    const size_t pool = (stage - 3) / 2;
    if (pool >= pools_.size()) return false;
    if (pool != models::kDefaultPool && pools_[pool]) {
      *index = &pools_[pool]->by_fingerprint[(stage - 3) % 2];
    }
  }
  return true;
}

// Tells which slots a copy of the index must contain: all of them for the ids, and for
// fingerprints those whose pool and offline flag lead to this very index.
bool LeaseSlots::InIndex(const StringSlots& index, uint32_t slot) const {
  if (&index == &by_id_) return true;
  const PackedLease& r = slots_[slot];
  return Fingerprints(r.Pool(), r.Offline()) == &index;
}

// Copies one piece of the index into smaller storage and returns true once it is finished. The
// position is kept in shrink_next_ between lock holdings, and the table may change in between, so
// its size is read anew for each piece.
bool LeaseSlots::ShrinkStringIndex(StringSlots& index, size_t count,
                                   GivenBack* given_back) {
  if (!index.Shrinking()) {
    index.BeginShrink();
    shrink_next_ = 0;
  }
  const auto size = static_cast<uint32_t>(slots_.size());
  auto end =
      static_cast<uint32_t>(std::min<size_t>(size, shrink_next_ + count));
  // The copy's first writes to a page of its fresh storage fault it in: a
  // piece stops early once it took its time.
  const auto until = std::chrono::steady_clock::now() + kPieceTime;
  for (uint32_t s = shrink_next_; s < end; ++s) {
    // Moving `end` to s leaves slot s uncopied and ends the loop; the next piece starts with it.
    if (s % 64 == 63 && std::chrono::steady_clock::now() > until) end = s;
    if (s < end && InIndex(index, s)) index.CopyForShrink(s);
  }
  index.CopiedUpTo(end);
  shrink_next_ = end;
  if (end < size) return false;
  given_back->indexes.push_back(index.FinishShrink());
  return true;
}

// Shrinks the expiry tree in steps. Its new storage is allocated by the caller outside the lock,
// so the first call only asks for it through kNeedsTree and tree_cap.
ShrinkStep LeaseSlots::ShrinkTree(size_t count, std::vector<int64_t>* tree,
                                  uint32_t* tree_cap, GivenBack* given_back) {
  if (!valid_expiry_.Shrinking()) {
    const uint32_t cap = valid_expiry_.ShrinkCapacity();
    if (cap == 0) return ShrinkStep::kDone;
    // The storage needs two entries per slot of capacity, 2048 for a capacity of 1024. If the
    // table changed so that another capacity fits by the time the caller returns, the size differs
    // and new storage is asked for.
    if (tree->size() != 2 * size_t{cap}) {
      *tree_cap = cap;
      return ShrinkStep::kNeedsTree;
    }
    if (!valid_expiry_.BeginShrink(std::move(*tree))) return ShrinkStep::kDone;
  }
  return valid_expiry_.ShrinkStep(static_cast<uint32_t>(count),
                                  &given_back->tree)
             ? ShrinkStep::kDone
             : ShrinkStep::kMore;
}

ShrinkStep LeaseSlots::ShrinkIndexes(size_t count, std::vector<int64_t>* tree,
                                     uint32_t* tree_cap,
                                     GivenBack* given_back) {
  // An index that keeps its room costs only the check: several per step,
  // but at most one copied from.
  StringSlots* index = nullptr;
  for (; ShrinkingIndex(shrink_stage_, &index); ++shrink_stage_) {
    if (index == nullptr || (!index->Shrinking() && !index->WantsShrink())) {
      continue;
    }
    // The stage moves on only when this index is finished; otherwise the next call continues with
    // the same one.
    if (ShrinkStringIndex(*index, count, given_back)) ++shrink_stage_;
    return ShrinkStep::kMore;
  }
  const ShrinkStep step = ShrinkTree(count, tree, tree_cap, given_back);
  if (step != ShrinkStep::kDone) return step;
  invalid_.ShrinkToFit();
  // Back to the first index, so the next sweep checks them all again.
  shrink_stage_ = 0;
  return ShrinkStep::kDone;
}

namespace {

// The pointer is not owned. Each holding that has loaded it calls it when it ends, so the observer
// must outlive those holdings.
std::atomic<LockHoldTimes*> lock_hold_times{nullptr};

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// How long a reader waits at most for the writers to go first: a steady
// stream of takes must not keep an admin answer out for good.
constexpr int64_t kMaxYieldNanos = 2'000'000;

}  // namespace

std::string_view LockHolderName(LockHolder holder) {
  static constexpr std::string_view kNames[] = {
      "take",  "renew",  "drop",   "sweep", "save", "list",  "page",
      "stats", "health", "scrape", "usage", "read", "other",
  };
  // Catches a missing or extra name but not a wrong order: the names must stand in the order of
  // the LockHolder values.
  static_assert(std::size(kNames) == kLockHolders);
  return kNames[static_cast<size_t>(holder)];
}

void TimeLockHolds(LockHoldTimes* times) {
  // Release: holdings that run meanwhile (a reload sets it) see the
  // observer whole.
  lock_hold_times.store(times, std::memory_order_release);
}

// Readers queue on readers_mu_ first, so at most one of them at a time competes with the writers
// for mu_. Both kinds take the locks in this same order, which rules out a deadlock between them.
LeaseTable::Hold::Hold(LeaseTable& table, LockHolder holder)
    : table_(table), holder_(holder) {
  if (!IsWriter(holder)) {
    table.readers_mu_.lock();
    table.YieldToWriters();
  }
  if (!table.mu_.try_lock()) {
    // Counted only when it has to wait, so an uncontended take costs no
    // shared write beyond the lock's own.
    if (IsWriter(holder)) {
      table.writers_waiting_.fetch_add(1, std::memory_order_relaxed);
    }
    table.mu_.lock();
    if (IsWriter(holder)) {
      table.writers_waiting_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  // Loaded once and kept, so the end is reported to the same observer that the start was timed
  // for, even if it is replaced meanwhile. The time begins after the lock is taken: waiting does
  // not count.
  times_ = lock_hold_times.load(std::memory_order_acquire);
  if (times_ != nullptr) began_ = SteadyNanos();
}

LeaseTable::Hold::~Hold() {
  // Called with the lock still held, so the observer's own work lengthens the holding and must not
  // take this lock.
  if (times_ != nullptr) times_->Held(holder_, SteadyNanos() - began_);
  table_.mu_.unlock();
  if (!IsWriter(holder_)) table_.readers_mu_.unlock();
}

void LeaseTable::YieldToWriters() {
  // Relaxed is enough: the number only advises whether to wait, and the mutex orders the data
  // itself.
  if (writers_waiting_.load(std::memory_order_relaxed) == 0) return;
  const int64_t until = SteadyNanos() + kMaxYieldNanos;
  while (writers_waiting_.load(std::memory_order_relaxed) > 0 &&
         SteadyNanos() < until) {
    std::this_thread::yield();
  }
}

std::optional<FloatingLicense> LeaseTable::GetFloatingLicense(
    std::string_view id) {
  return WithLock(LockHolder::kRead, [id](LeaseSlots& slots) {
    return slots.GetFloatingLicense(id, clock::Now());
  });
}

std::optional<FloatingLicense> LeaseTable::GetFloatingLicenseByFingerprint(
    std::string_view fingerprint, bool offline) {
  return WithLock(LockHolder::kRead, [&](LeaseSlots& slots) {
    return slots.GetFloatingLicenseByFingerprint(fingerprint, offline,
                                                 clock::Now());
  });
}

int64_t LeaseTable::GetFloatingLicensesCount() {
  return WithLock(LockHolder::kStats, [](LeaseSlots& slots) {
    return slots.GetFloatingLicensesCount(clock::Now());
  });
}

int64_t LeaseTable::GetOfflineFloatingLicensesCount() {
  return WithLock(LockHolder::kStats, [](LeaseSlots& slots) {
    return slots.GetOfflineFloatingLicensesCount(clock::Now());
  });
}

std::vector<FloatingLicense> LeaseTable::GetFloatingLicenses() {
  return WithLock(LockHolder::kList, [](LeaseSlots& slots) {
    return slots.GetFloatingLicenses(clock::Now());
  });
}

ChangeNumber LeaseTable::CreateFloatingLicense(FloatingLicense record) {
  // Packing builds the record's texts, which need not be done while others wait; inside the lock
  // it is only moved.
  PackedLease packed(record);  // outside the lock
  return WithLock(LockHolder::kTake, [&packed](LeaseSlots& slots) {
    return slots.CreateFloatingLicense(std::move(packed), clock::Now());
  });
}

ChangeNumber LeaseTable::UpdateFloatingLicense(FloatingLicense record) {
  return WithLock(LockHolder::kRenew, [&record](LeaseSlots& slots) {
    return slots.UpdateFloatingLicense(record, clock::Now());
  });
}

DropResult LeaseTable::DeleteFloatingLicense(std::string_view id,
                                             bool revoked) {
  return WithLock(LockHolder::kDrop, [&](LeaseSlots& slots) {
    return slots.DeleteFloatingLicense(id, clock::Now(), revoked);
  });
}

// Each round takes the lock anew and frees the swept texts after releasing it. `from` only moves
// up, so a lease that lapses in a slot already passed waits for the next sweep.
void LeaseTable::DeleteZombieLicenses(TableLapses* lapses) {
  // One slot per lock holding, so a large sweep never stalls requests for
  // long; the lapse is told while the slot's change is held.
  uint32_t from = 0;
  size_t count = 0;
  FloatingLicense swept;
  for (;; ++count) {
    GivenBack given_back;  // the lapsed lease's texts, freed after the lock
    const uint32_t s = WithLock(LockHolder::kSweep, [&](LeaseSlots& slots) {
      const uint32_t at =
          slots.SweepNext(from, clock::Now(), &swept, &given_back);
      if (at != kNoSlot && lapses != nullptr) {
        lapses->Lapsed(swept, slots.packed(at).Pool());
      }
      return at;
    });
    if (s == kNoSlot) break;
    from = s + 1;
  }
  GiveBackMemory(count);
}

// Gives memory back in small pieces after a sweep: first the free slots at the end, then the room
// the indexes no longer need. It returns the number of slots cut.
size_t LeaseTable::GiveBackMemory(size_t swept) {
  size_t cut = 0;
  // A running snapshot (a save, an admin list) holds the cut off: waited
  // for a while, then left to the next sweep.
  auto pause = std::chrono::milliseconds(1);
  for (int waits = 0;;) {
    GivenBack given_back;
    bool more = false;
    const size_t piece = WithLock(LockHolder::kSweep, [&](LeaseSlots& slots) {
      const size_t n = slots.TrimTail(kTrimPiece, &given_back);
      more = slots.size() > 0 && !slots.packed(slots.size() - 1).IsValid();
      return n;
    });
    cut += piece;
    if (!more) break;
    // A free last slot with nothing cut means that a snapshot is running. The waits grow through
    // 1, 2, 4 and 8 to 10 ms, and kMaxTrimWaits bounds them over the whole cut.
    if (piece == 0) {
      if (++waits > kMaxTrimWaits) break;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, decltype(pause)(10));
    }
  }
  std::vector<int64_t> tree;
  for (;;) {
    GivenBack given_back;
    uint32_t tree_cap = 0;
    const ShrinkStep step = WithLock(LockHolder::kSweep, [&](LeaseSlots& s) {
      return s.ShrinkIndexes(kShrinkPiece, &tree, &tree_cap, &given_back);
    });
    if (step == ShrinkStep::kDone) break;
    // Allocated here, between two holdings, and offered to the next step, which takes it if the
    // capacity still fits.
    if (step == ShrinkStep::kNeedsTree) tree = MinTree::ShrunkTree(tree_cap);
  }
  // What the swept texts, the cut slots and the old indexes freed goes back
  // to the system, outside the lock; not for a few leases.
  if (swept + cut >= kReleaseAfter) platform::ReleaseFreedMemory();
  return cut;
}

// Tries until the table has room for one more snapshot and returns the time the snapshot stands
// for. `snapshot` must not be running already, or Begin would refuse it each time and this would
// not return. `fixed` runs in the same holding as Begin, so what it reads matches the snapshot.
int64_t BeginSnapshot(
    LeaseTable& table, LockHolder holder, TableSnapshot& snapshot, bool hold,
    const std::function<void(LeaseSlots&, int64_t now)>& fixed) {
  // The time is read under the lock, as every table operation does: with an
  // earlier time a lease that lapsed just before the moment and its
  // successor for the same key would both count as live.
  for (auto pause = std::chrono::microseconds(100);;) {
    int64_t now = 0;
    const bool begun = table.WithLock(holder, [&](LeaseSlots& slots) {
      if (!snapshot.Begin(slots, hold)) return false;
      now = clock::Now();
      if (fixed) fixed(slots, now);
      return true;
    });
    if (begun) return now;
    std::this_thread::sleep_for(pause);
    // Starts at 100 microseconds and doubles up to 10 ms.
    pause = std::min(pause * 2, decltype(pause)(10000));
  }
}

// Visits the leases that were live at one moment, without holding the lock throughout: pieces are
// copied under it and passed to `each` outside it. Changes made in between do not show. A
// reference given to `each` is good only during that call.
void ForEachLiveLease(LeaseTable& table, LockHolder holder, size_t chunk,
                      const std::function<void(const LeaseSlots&)>& fixed,
                      const std::function<void(const PackedLease&)>& each) {
  TableSnapshot snapshot;
  const int64_t now = BeginSnapshot(table, holder, snapshot, false,
                                    [&](LeaseSlots& slots, int64_t) {
                                      if (fixed) fixed(slots);
                                    });
  // Declared after the snapshot and so destroyed before it: the table lets go of its pointer to it
  // even when `each` throws.
  const EndSnapshotOnExit end(table, snapshot, holder);
  std::vector<PackedLease> pieces;
  for (bool more = true; more;) {
    more = table.WithLock(holder, [&](LeaseSlots&) {
      // A chunk of 0 is raised to 1, since a copy of no slots would never reach the end.
      return snapshot.Copy(std::max<size_t>(chunk, 1), kPieceBytes, now,
                           &pieces, nullptr);
    });
    for (const PackedLease& r : pieces) each(r);
    pieces.clear();
  }
}

}  // namespace corvane::repository
