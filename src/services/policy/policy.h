// Who may take a pool's seats: the groups of policy.groups and the rules of
// each pool, compiled once from the configuration into an immutable object
// (globs compiled, prefixes in per-length hash maps, users and metadata in
// hash sets), so that a take's membership costs a few hash look-ups and a
// reload can swap the whole object. Nothing here locks or does I/O.
#ifndef CORVANE_SERVICES_POLICY_POLICY_H_
#define CORVANE_SERVICES_POLICY_POLICY_H_

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/floating_license.h"
#include "models/seat_pool.h"
#include "repository/lease_table.h"
#include "services/config/configuration.h"

namespace corvane::policy {

// The groups a take belongs to, one bit per group index.
class GroupSet {
 public:
  GroupSet() = default;
  explicit GroupSet(size_t groups) : words_((groups + 63) / 64) {}
  void Set(size_t group) { words_[group / 64] |= uint64_t{1} << (group % 64); }
  bool Has(size_t group) const {
    return group / 64 < words_.size() &&
           (words_[group / 64] >> (group % 64) & 1) != 0;
  }
  bool None() const {
    for (uint64_t w : words_) {
      if (w != 0) return false;
    }
    return true;
  }
  bool operator==(const GroupSet&) const = default;

 private:
  std::vector<uint64_t> words_;
};

// What a take offers to be matched by.
struct TakeFacts {
  std::string_view ip;  // the client address as the server attributes it
  std::string_view hostname;
  std::string_view user_hash;
  const std::vector<models::Metadata>* metadata = nullptr;
};

// Why a take that would start a new lease was refused.
enum class Reason : uint8_t {
  kFull,
  kReserved,
  kMax,
  kPerUser,
  kOffline,
  kExcluded,
  kNotIncluded,
  kNotValid,
};
inline constexpr size_t kReasons = 8;
static_assert(kReasons == repository::kDenialReasons);
// "full", "reserved", "max", "per_user", "offline", "excluded",
// "not_included", "not_valid".
std::string_view ReasonName(Reason reason);

// Seats tied to a group, by the group's index.
struct GroupRule {
  uint32_t group = 0;
  int64_t seats = 0;
};

// A pool's rules, groups by index.
struct PoolRules {
  std::vector<uint32_t> include;  // empty: everyone
  std::vector<uint32_t> exclude;
  std::vector<GroupRule> reserve;
  std::vector<GroupRule> max;
  int64_t max_per_user = 0;  // 0: no limit
  std::optional<int64_t> offline_seats;
  std::optional<int64_t> offline_max_lease_duration;
  std::optional<int64_t> valid_from;
  std::optional<int64_t> valid_until;
  // True when a rule reads the take's groups.
  bool NeedsGroups() const {
    return !include.empty() || !exclude.empty() || !reserve.empty() ||
           !max.empty();
  }
};

// At most this many maxima per pool: a lease keeps its maxima as bits.
inline constexpr size_t kMaxMaximaPerPool = 64;
// And this many reservations: a lease keeps its reservation's index.
inline constexpr size_t kMaxReservationsPerPool = 32767;

class Policy {
 public:
  // From the decoded configuration (its faults were refused when it was
  // read), for the seat pools as models::SetSeatPools set them.
  static std::shared_ptr<const Policy> Compile(
      const config::Configuration& config);

  size_t GroupCount() const { return group_names_.size(); }
  const std::string& GroupName(uint32_t group) const {
    return group_names_[group];
  }
  // The names of the groups that match nothing (each warned at start).
  std::vector<std::string> EmptyGroups() const;
  // The rules of `pool`, or null when it has none.
  const PoolRules* RulesOf(models::PoolIndex pool) const {
    return pool < rules_.size() ? rules_[pool].get() : nullptr;
  }
  bool HasRules() const { return has_rules_; }
  // The groups the take belongs to.
  GroupSet Membership(const TakeFacts& take) const;

 private:
  struct Glob {
    std::string pattern;  // lower case
    uint32_t group;
  };
  struct V6Key {
    uint64_t hi, lo;
    bool operator==(const V6Key&) const = default;
  };
  struct V6Hash {
    size_t operator()(const V6Key& k) const {
      return boost::hash<uint64_t>()(k.hi * 0x9E3779B97F4A7C15ull ^ k.lo);
    }
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const {
      return boost::hash<std::string_view>()(text);
    }
  };
  using Groups = std::vector<uint32_t>;
  using TextMap =
      boost::unordered_flat_map<std::string, Groups, TextHash, std::equal_to<>>;
  using GlobsByText = boost::unordered_flat_map<std::string, std::vector<Glob>,
                                                TextHash, std::equal_to<>>;
  void AddGroup(const config::PolicyGroup& group, uint32_t index);
  static void AddGlob(std::vector<std::pair<size_t, GlobsByText>>& index,
                      std::string literal, Glob glob);
  void MatchHost(std::string_view host, GroupSet& into) const;
  void MatchAddress(std::string_view ip, GroupSet& into) const;

  std::vector<std::string> group_names_;
  std::vector<bool> group_empty_;
  TextMap exact_hosts_;
  // Globs by the literal text before their first wildcard (or, for those
  // that start with one, after their last), per length of that text: a
  // host meets only the globs that share its start or end. Globs with a
  // wildcard at both ends are tried on every host.
  std::vector<std::pair<size_t, GlobsByText>> by_prefix_;
  std::vector<std::pair<size_t, GlobsByText>> by_suffix_;
  std::vector<Glob> wild_ends_;
  // Prefixes by length: the masked address to its groups.
  std::vector<std::pair<int, boost::unordered_flat_map<uint32_t, Groups>>> v4_;
  std::vector<std::pair<int, boost::unordered_flat_map<V6Key, Groups, V6Hash>>>
      v6_;
  TextMap users_;
  // Folded key, a zero byte, the value.
  TextMap metadata_;
  std::vector<std::unique_ptr<PoolRules>> rules_;  // by pool index
  bool has_rules_ = false;
};

// True when `host` (lower case) matches `pattern` (lower case, * and ?).
bool GlobMatch(std::string_view pattern, std::string_view host);

// The policy takes are judged by: null until set. Set at start-up; a
// reload swaps it whole. Every policy once set is kept for the life of the
// process (a few kilobytes a reload), so that a take reads the current one
// with one plain atomic load: no reference count that every core's takes
// and renews would write.
const Policy* CurrentPolicy();
void SetCurrentPolicy(std::shared_ptr<const Policy> policy);

}  // namespace corvane::policy

#endif  // CORVANE_SERVICES_POLICY_POLICY_H_
