// The order of checks: validity dates, exclude then include, the group
// maxima and maxPerUser, the offline seats, the seats with reservations.
#include "services/policy/take_check.h"

namespace corvane::policy {
namespace {

bool AnyIn(const std::vector<uint32_t>& listed, const GroupSet& groups) {
  for (uint32_t g : listed) {
    if (groups.Has(g)) return true;
  }
  return false;
}

Verdict Deny(Reason reason, std::optional<uint32_t> group = std::nullopt) {
  Verdict v;
  v.denied = reason;
  v.group = group;
  return v;
}

// The seats with the reservations: a member of a reservation with room
// holds one of its seats; anyone else only a seat no reservation keeps.
Verdict CheckSeats(const PoolRules& rules, const GroupSet& groups,
                   const repository::LeaseSlots& slots, models::PoolIndex pool,
                   int64_t now, Verdict v) {
  const std::optional<int64_t> seats = models::PoolAt(pool).Seats;
  if (!seats) return v;
  const int64_t in_use = slots.LiveIn(pool, now);
  if (in_use >= *seats) return Deny(Reason::kFull);
  int64_t unfilled = 0;
  for (size_t i = 0; i < rules.reserve.size(); ++i) {
    const int64_t held = slots.ReservedLive(pool, i, now);
    const int64_t room = rules.reserve[i].seats - held;
    if (room <= 0) continue;
    if (v.marks.reservation < 0 && groups.Has(rules.reserve[i].group)) {
      v.marks.reservation = static_cast<int16_t>(i);
      return v;
    }
    unfilled += room;
  }
  if (in_use + unfilled >= *seats) return Deny(Reason::kReserved);
  return v;
}

}  // namespace

Verdict CheckTake(const PoolRules& rules, const GroupSet& groups,
                  const repository::LeaseSlots& slots, models::PoolIndex pool,
                  const TakeFacts& take, bool offline, int64_t now) {
  if ((rules.valid_from && now < *rules.valid_from) ||
      (rules.valid_until && now >= *rules.valid_until)) {
    return Deny(Reason::kNotValid);
  }
  for (uint32_t g : rules.exclude) {
    if (groups.Has(g)) return Deny(Reason::kExcluded, g);
  }
  if (!rules.include.empty() && !AnyIn(rules.include, groups)) {
    return Deny(Reason::kNotIncluded);
  }
  Verdict v;
  for (size_t i = 0; i < rules.max.size(); ++i) {
    const GroupRule& m = rules.max[i];
    if (!groups.Has(m.group)) continue;
    if (slots.MaximumLive(pool, i, now) >= m.seats) {
      return Deny(Reason::kMax, m.group);
    }
    v.marks.maxima |= uint64_t{1} << i;
  }
  if (rules.max_per_user > 0 && !take.user_hash.empty()) {
    if (slots.UserLive(pool, take.user_hash, now) >= rules.max_per_user) {
      return Deny(Reason::kPerUser);
    }
    v.marks.user = true;
  }
  if (offline && rules.offline_seats &&
      slots.OfflineLiveIn(pool, now) >= *rules.offline_seats) {
    return Deny(Reason::kOffline);
  }
  return CheckSeats(rules, groups, slots, pool, now, v);
}

repository::RuleMarks MarksOfRestored(const PoolRules& rules,
                                      const GroupSet& groups,
                                      const repository::LeaseSlots& slots,
                                      models::PoolIndex pool,
                                      std::string_view user_hash, int64_t now) {
  repository::RuleMarks marks;
  for (size_t i = 0; i < rules.max.size(); ++i) {
    if (groups.Has(rules.max[i].group)) marks.maxima |= uint64_t{1} << i;
  }
  marks.user = rules.max_per_user > 0 && !user_hash.empty();
  for (size_t i = 0; i < rules.reserve.size(); ++i) {
    if (groups.Has(rules.reserve[i].group) &&
        slots.ReservedLive(pool, i, now) < rules.reserve[i].seats) {
      marks.reservation = static_cast<int16_t>(i);
      break;
    }
  }
  return marks;
}

}  // namespace corvane::policy
