// The policy's check of a take that would start a new lease, under the
// table's lock: the rules of its pool in their order, each read from the
// counts the table keeps beside the pool's seats, so a check costs
// O(reservations + maxima) whatever the number of leases.
#ifndef CORVANE_SERVICES_POLICY_TAKE_CHECK_H_
#define CORVANE_SERVICES_POLICY_TAKE_CHECK_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "models/seat_pool.h"
#include "repository/lease_table.h"
#include "services/policy/policy.h"

namespace corvane::policy {

// What the check found: a refusal (with the group of the rule, when a
// group's rule refused), or the marks the new lease is counted by.
struct Verdict {
  std::optional<Reason> denied;
  std::optional<uint32_t> group;
  repository::RuleMarks marks;
};

// `groups` is the take's membership (evaluated before the lock).
Verdict CheckTake(const PoolRules& rules, const GroupSet& groups,
                  const repository::LeaseSlots& slots, models::PoolIndex pool,
                  const TakeFacts& take, bool offline, int64_t now);

// The marks of a lease restored at start (its groups evaluated now): its
// maxima, its user, and the first reservation of its groups with room, as
// if it were taken again, but never refused.
repository::RuleMarks MarksOfRestored(const PoolRules& rules,
                                      const GroupSet& groups,
                                      const repository::LeaseSlots& slots,
                                      models::PoolIndex pool,
                                      std::string_view user_hash, int64_t now);

// `expires_at` cut to the end of the pool's validity.
inline int64_t CapToValidity(const PoolRules* rules, int64_t expires_at) {
  if (rules == nullptr || !rules->valid_until) return expires_at;
  return expires_at < *rules->valid_until ? expires_at : *rules->valid_until;
}

}  // namespace corvane::policy

#endif  // CORVANE_SERVICES_POLICY_TAKE_CHECK_H_
