// Compiling the policy and matching a take against its groups.
#include "services/policy/policy.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "common/ascii.h"
#include "common/ip_text.h"
#include "services/floating_license/case_fold.h"

namespace corvane::policy {
namespace {

// Joins the case-folded key and the exact value, so keys match whatever their case while values
// must match byte for byte. The zero byte between them keeps pairs apart: "ab" with "c" and "a"
// with "bc" would otherwise give one key. AddGroup and Membership must both build keys here, or
// lookups miss.
std::string MetadataKey(std::string_view key, std::string_view value) {
  std::string text = floating_license::SimpleFoldKey(key);
  text.push_back('\0');
  text.append(value);
  return text;
}

// Looking at the last entry is enough to keep out duplicates, because Compile adds groups in
// rising index order: a group that names one user twice is listed once.
void AddTo(std::vector<uint32_t>& groups, uint32_t group) {
  if (groups.empty() || groups.back() != group) groups.push_back(group);
}

void SetAll(const std::vector<uint32_t>& groups, GroupSet& into) {
  for (uint32_t g : groups) into.Set(g);
}

// Reads eight bytes, highest first, so that a prefix length counts bits from the top of the word.
// `from` may be at most 8.
uint64_t Word(const ip_text::Ipv6Bytes& b, int from) {
  uint64_t w = 0;
  for (int i = from; i < from + 8; ++i) w = w << 8 | b[i];
  return w;
}

// Null until the first policy is set. It is a plain pointer, so a take reads it without a lock or
// a reference count; Kept() owns what it points to.
std::atomic<const Policy*> current_policy{nullptr};

// Every policy once set, so that none a take may still read is freed; not
// even at exit, while serving threads may still run.
std::vector<std::shared_ptr<const Policy>>& Kept() {
  static auto* kept = new std::vector<std::shared_ptr<const Policy>>;
  return *kept;
}
// Guards the list in Kept(), which only setters touch; readers never take it.
std::mutex kept_mu;

}  // namespace

// The enumerator's value is the index, so the names must stay in the order of Reason.
std::string_view ReasonName(Reason reason) {
  static constexpr std::string_view kNames[kReasons] = {
      "full",    "reserved", "max",          "per_user",
      "offline", "excluded", "not_included", "not_valid"};
  return kNames[static_cast<size_t>(reason)];
}

bool GlobMatch(std::string_view pattern, std::string_view host) {
  // The usual walk with one back-track point: the last star seen.
  size_t p = 0, h = 0, star = std::string_view::npos, resume = 0;
  while (h < host.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == host[h])) {
      ++p;
      ++h;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = h;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and the rest of the pattern is tried
      // again. "a*bc" on "abxbc" first matches "b", fails at "x", then resumes at "x" and at the
      // second "b", where "bc" fits. Earlier stars need no retry, since lengthening them only
      // leaves less of the host to match.
      p = star + 1;
      h = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

void Policy::AddGlob(std::vector<std::pair<size_t, GlobsByText>>& index,
                     std::string literal, Glob glob) {
  // One entry per distinct literal length, so that MatchHost makes a single hash lookup for each
  // length instead of trying every glob.
  auto at = std::find_if(index.begin(), index.end(), [&](const auto& e) {
    return e.first == literal.size();
  });
  if (at == index.end()) at = index.insert(index.end(), {literal.size(), {}});
  at->second[std::move(literal)].push_back(std::move(glob));
}

void Policy::AddGroup(const config::PolicyGroup& group, uint32_t index) {
  for (const std::string& host : group.Hosts) {
    std::string glob = ascii::ToLower(host);
    // A glob is filed under the fixed text before its first wildcard, else under that after its
    // last: "ws-*" goes under prefix "ws-", "*.lab" under suffix ".lab", and "*lab*" into the list
    // tried for every host. The whole pattern is kept too, as the literal only narrows the
    // candidates.
    const size_t first = glob.find_first_of("*?");
    const size_t last = glob.find_last_of("*?");
    if (first == std::string::npos) {
      AddTo(exact_hosts_[glob], index);
    } else if (first > 0) {
      AddGlob(by_prefix_, glob.substr(0, first), {glob, index});
    } else if (last + 1 < glob.size()) {
      AddGlob(by_suffix_, glob.substr(last + 1), {glob, index});
    } else {
      wild_ends_.push_back({std::move(glob), index});
    }
  }
  for (const std::string& text : group.Addresses) {
    std::optional<ip_text::IpPrefix> p = ip_text::ParsePrefix(text);
    if (!p) continue;  // refused when the file was read
    if (p->v4) {
      auto at = std::find_if(v4_.begin(), v4_.end(), [&](const auto& e) {
        return e.first == p->length;
      });
      if (at == v4_.end()) at = v4_.insert(v4_.end(), {p->length, {}});
      AddTo(at->second[static_cast<uint32_t>(Word(p->bytes, 0) >> 32)], index);
    } else {
      auto at = std::find_if(v6_.begin(), v6_.end(), [&](const auto& e) {
        return e.first == p->length;
      });
      if (at == v6_.end()) at = v6_.insert(v6_.end(), {p->length, {}});
      AddTo(at->second[{Word(p->bytes, 0), Word(p->bytes, 8)}], index);
    }
  }
  for (const std::string& user : group.Users) AddTo(users_[user], index);
  for (const config::MetadataMatch& m : group.Metadata) {
    AddTo(metadata_[MetadataKey(m.Key, m.Value)], index);
  }
}

std::shared_ptr<const Policy> Policy::Compile(
    const config::Configuration& config) {
  auto policy = std::make_shared<Policy>();
  boost::unordered_flat_map<std::string, uint32_t> by_name;
  const std::vector<config::PolicyGroup>& groups = config.Policy.Groups;
  for (uint32_t i = 0; i < groups.size(); ++i) {
    const config::PolicyGroup& g = groups[i];
    policy->group_names_.push_back(g.Name);
    policy->group_empty_.push_back(g.Hosts.empty() && g.Addresses.empty() &&
                                   g.Users.empty() && g.Metadata.empty());
    by_name.emplace(g.Name, i);
    policy->AddGroup(g, i);
  }
  // Throws std::out_of_range for a name that no group has, so the configuration must be checked
  // before it is compiled.
  auto index_of = [&by_name](const std::string& name) {
    return by_name.at(name);
  };
  // One slot per pool, by pool index; a slot stays null when its pool has no rules.
  policy->rules_.resize(models::PoolCount());
  for (const config::SeatPool& pool : config.Seats.Pools) {
    if (!pool.HasRules()) continue;
    auto rules = std::make_unique<PoolRules>();
    for (const std::string& g : pool.Include)
      rules->include.push_back(index_of(g));
    for (const std::string& g : pool.Exclude)
      rules->exclude.push_back(index_of(g));
    for (const config::GroupSeats& r : pool.Reserve) {
      rules->reserve.push_back({index_of(r.Group), r.Seats});
    }
    for (const config::GroupSeats& r : pool.Max) {
      rules->max.push_back({index_of(r.Group), r.Seats});
    }
    rules->max_per_user = pool.MaxPerUser;
    rules->offline_seats = pool.OfflineSeats;
    rules->offline_max_lease_duration = pool.OfflineMaxLeaseDuration;
    rules->valid_from = pool.ValidFrom;
    rules->valid_until = pool.ValidUntil;
    policy->rules_[models::PoolIndexOf(pool.Name)] = std::move(rules);
    policy->has_rules_ = true;
  }
  return policy;
}

std::vector<std::string> Policy::EmptyGroups() const {
  std::vector<std::string> names;
  for (size_t i = 0; i < group_names_.size(); ++i) {
    if (group_empty_[i]) names.push_back(group_names_[i]);
  }
  return names;
}

// Adds the groups whose host patterns fit. An empty name fits none, not even "*". The name is
// lowered as the patterns were in AddGroup, so case does not count.
void Policy::MatchHost(std::string_view host, GroupSet& into) const {
  if (host.empty()) return;
  std::string lower = ascii::ToLower(host);
  if (auto at = exact_hosts_.find(lower); at != exact_hosts_.end()) {
    SetAll(at->second, into);
  }
  auto try_all = [&](const std::vector<Glob>& globs) {
    for (const Glob& g : globs) {
      // A group already found, by address for instance, is spared the pattern walk.
      if (!into.Has(g.group) && GlobMatch(g.pattern, lower)) into.Set(g.group);
    }
  };
  const std::string_view view = lower;
  for (const auto& [length, globs] : by_prefix_) {
    if (length > view.size()) continue;
    if (auto at = globs.find(view.substr(0, length)); at != globs.end()) {
      try_all(at->second);
    }
  }
  for (const auto& [length, globs] : by_suffix_) {
    // Without this the subtraction below would wrap round and substr would throw.
    if (length > view.size()) continue;
    if (auto at = globs.find(view.substr(view.size() - length));
        at != globs.end()) {
      try_all(at->second);
    }
  }
  try_all(wild_ends_);
}

void Policy::MatchAddress(std::string_view ip, GroupSet& into) const {
  if (!v4_.empty()) {
    if (std::optional<ip_text::Ipv4Bytes> v4 = ip_text::ParseIpv4(ip)) {
      const uint32_t address = uint32_t{(*v4)[0]} << 24 |
                               uint32_t{(*v4)[1]} << 16 |
                               uint32_t{(*v4)[2]} << 8 | (*v4)[3];
      for (const auto& [length, prefixes] : v4_) {
        const uint32_t mask = length == 0 ? 0 : ~uint32_t{0} << (32 - length);
        if (auto at = prefixes.find(address & mask); at != prefixes.end()) {
          SetAll(at->second, into);
        }
      }
      // Text that parsed as IPv4 is not tried against the IPv6 prefixes.
      return;
    }
  }
  if (v6_.empty()) return;
  std::optional<ip_text::Ipv6Bytes> v6 = ip_text::ParseIpv6(ip);
  if (!v6) return;
  const uint64_t hi = Word(*v6, 0), lo = Word(*v6, 8);
  auto mask = [](int bits) {
    return bits <= 0    ? 0
           : bits >= 64 ? ~uint64_t{0}
                        : ~uint64_t{0} << (64 - bits);
  };
  for (const auto& [length, prefixes] : v6_) {
    // The length is split over both words: 48 keeps the top 48 bits of `hi` and, as 48 - 64 is
    // negative, none of `lo`; 100 keeps all of `hi` and the top 36 bits of `lo`.
    const V6Key key{hi & mask(length), lo & mask(length - 64)};
    if (auto at = prefixes.find(key); at != prefixes.end()) {
      SetAll(at->second, into);
    }
  }
}

// The union of all matches: one fitting address, host, user or metadata pair is enough to be in a
// group, and a take may be in several.
GroupSet Policy::Membership(const TakeFacts& take) const {
  GroupSet groups(group_names_.size());
  if (group_names_.empty()) return groups;
  MatchAddress(take.ip, groups);
  MatchHost(take.hostname, groups);
  if (!take.user_hash.empty()) {
    if (auto at = users_.find(take.user_hash); at != users_.end()) {
      SetAll(at->second, groups);
    }
  }
  if (take.metadata != nullptr && !metadata_.empty()) {
    for (const models::Metadata& m : *take.metadata) {
      auto at = metadata_.find(MetadataKey(m.Key, m.Value));
      if (at != metadata_.end()) SetAll(at->second, groups);
    }
  }
  return groups;
}

const Policy* CurrentPolicy() {
  return current_policy.load(std::memory_order_acquire);
}

void SetCurrentPolicy(std::shared_ptr<const Policy> policy) {
  // Taken before the move below empties `policy`.
  const Policy* raw = policy.get();
  if (policy) {
    const std::lock_guard<std::mutex> lock(kept_mu);
    Kept().push_back(std::move(policy));
  }
  // Published only after the policy is kept, so no reader gets a pointer without an owner. The
  // release pairs with the acquire in CurrentPolicy, which makes the compiled tables visible along
  // with the pointer. Setting null clears the current policy, while earlier ones stay alive.
  current_policy.store(raw, std::memory_order_release);
}

}  // namespace corvane::policy
