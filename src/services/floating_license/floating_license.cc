// Lease operations. Each reads the clock once; a look-up and the store that
// follows it happen under one holding of the table lock, so two takes with
// one key never make two leases and nothing changes the slot in between.
#include "services/floating_license/floating_license.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <unordered_map>
#include <utility>

#include "common/clock.h"
#include "platform/platform.h"
#include "services/config/configuration.h"
#include "services/encryption/sha256.h"
#include "services/floating_license/case_fold.h"
#include "services/floating_license/lease_id.h"
#include "services/lease_json/lease_json.h"
#include "services/policy/policy.h"
#include "services/policy/take_check.h"

namespace corvane::floating_license {
namespace {

int64_t LeaseDuration() { return config::Config().Server.LeaseDuration; }

size_t MetadataBytes(const models::Metadata& e) {
  return e.Key.size() + e.Value.size();
}

// Drops the oldest entries until the list is within the lease's bounds:
// first those this request did not write (it wrote the entries from
// `fresh_from` on and those at `updated`), then, should that not suffice,
// any. Costs one pass when nothing is dropped.
void TrimMetadata(std::vector<models::Metadata>& entries, size_t fresh_from,
                  const std::vector<size_t>& updated = {}) {
  size_t count = entries.size();
  size_t bytes = 0;
  for (const models::Metadata& e : entries) bytes += MetadataBytes(e);
  auto over = [&] {
    return count > kMaxLeaseMetadataEntries || bytes > kMaxLeaseMetadataBytes;
  };
  if (!over()) return;
  std::vector<bool> written(entries.size());
  std::fill(written.begin() + fresh_from, written.end(), true);
  for (size_t i : updated) written[i] = true;
  std::vector<bool> dropped(entries.size());
  for (bool drop_written : {false, true}) {
    for (size_t i = 0; i < entries.size() && over(); ++i) {
      if (dropped[i] || (written[i] && !drop_written)) continue;
      dropped[i] = true;
      --count;
      bytes -= MetadataBytes(entries[i]);
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (dropped[i]) continue;
    if (kept != i) entries[kept] = std::move(entries[i]);
    ++kept;
  }
  entries.resize(kept);
}

void AppendMetadata(std::vector<models::Metadata>& to,
                    const std::vector<models::Metadata>& entries) {
  const size_t fresh_from = to.size();
  to.insert(to.end(), entries.begin(), entries.end());
  TrimMetadata(to, fresh_from);
}

// Each entry replaces the value of the first entry whose key folds the same
// (keeping the stored key), or is appended; appended entries take part in
// later comparisons. One fold per key, so a large list stays linear.
void MergeMetadata(std::vector<models::Metadata>& to,
                   const std::vector<models::Metadata>& entries) {
  const size_t fresh_from = to.size();
  std::vector<size_t> updated;
  if (!entries.empty()) {
    std::unordered_map<std::string, size_t> first;
    for (size_t i = 0; i < to.size(); ++i) {
      first.try_emplace(SimpleFoldKey(to[i].Key), i);
    }
    for (const models::Metadata& e : entries) {
      auto [it, added] = first.try_emplace(SimpleFoldKey(e.Key), to.size());
      if (added) {
        to.push_back(e);
      } else {
        to[it->second].Value = e.Value;
        if (it->second < fresh_from) updated.push_back(it->second);
      }
    }
  }
  TrimMetadata(to, fresh_from, updated);
}

models::FloatingLicense NewLease(const request_models::FloatingLicense& request,
                                 std::string_view client_ip, std::string key,
                                 std::string id, models::PoolIndex pool,
                                 int64_t now, const policy::PoolRules* rules) {
  models::FloatingLicense l;
  l.Id = std::move(id);
  l.Ip = client_ip;
  l.Os = request.Os;
  l.OsVersion = request.OsVersion;
  l.UserHash = request.UserHash;
  l.Hostname = request.Hostname;
  l.Fingerprint = std::move(key);
  l.Offline = request.Offline;
  l.ClientVersion = request.ClientVersion;
  l.CreatedAt = now;
  l.UpdatedAt = now;
  int64_t duration = request.Offline ? request.LeaseDuration : LeaseDuration();
  l.ExpiresAt =
      policy::CapToValidity(rules, clock::SaturatingAdd(now, duration));
  l.Metadata = request.Metadata;
  l.IsValid = true;
  l.Pool = models::PoolRecordName(pool);
  return l;
}

// Refresh and renew both restart the lease from now with the configured
// duration, offline leases included, and credit the latest address; never
// past the end of the pool's validity.
void Extend(models::FloatingLicense& lease, std::string_view client_ip,
            int64_t now, const policy::PoolRules* rules) {
  lease.Ip = client_ip;
  lease.UpdatedAt = now;
  lease.ExpiresAt =
      policy::CapToValidity(rules, clock::SaturatingAdd(now, LeaseDuration()));
}

const policy::PoolRules* RulesOf(const policy::Policy* p,
                                 models::PoolIndex pool) {
  return p != nullptr ? p->RulesOf(pool) : nullptr;
}

std::optional<std::vector<dtos::Metadata>> MapMetadata(
    const std::vector<models::Metadata>& entries) {
  if (entries.empty()) return std::nullopt;
  std::vector<dtos::Metadata> out;
  out.reserve(entries.size());
  for (const models::Metadata& e : entries) out.push_back({e.Key, e.Value});
  return out;
}

}  // namespace

std::string LeaseKey(const request_models::FloatingLicense& request,
                     std::string_view client_ip) {
  if (request.Offline) return request.Fingerprint;
  std::string text;
  text.reserve(client_ip.size() + 1 + request.Hostname.size());
  text.append(client_ip).append("|").append(request.Hostname);
  return encryption::Sha256(text);
}

models::PoolIndex PoolOfTake(const request_models::FloatingLicense& request) {
  if (!models::PoolsListed()) return models::kDefaultPool;
  const std::string& pool_key = config::Config().Seats.PoolKey;
  if (pool_key.empty()) return models::kDefaultPool;
  const std::string folded = SimpleFoldKey(pool_key);
  for (const models::Metadata& m : request.Metadata) {
    if (SimpleFoldKey(m.Key) == folded) return models::PoolIndexOf(m.Value);
  }
  return models::kDefaultPool;
}

int64_t MaxOfflineLeaseDurationOf(
    const request_models::FloatingLicense& request) {
  const policy::Policy* p = policy::CurrentPolicy();
  const policy::PoolRules* rules = RulesOf(p, PoolOfTake(request));
  if (rules != nullptr && rules->offline_max_lease_duration) {
    return *rules->offline_max_lease_duration;
  }
  return config::Config().Server.MaxOfflineLeaseDuration;
}

TakeResult CreateFloatingLicense(repository::LeaseTable& table,
                                 const request_models::FloatingLicense& request,
                                 std::string_view client_ip) {
  const int64_t now = clock::Now();
  std::string key = LeaseKey(request, client_ip);
  TakeResult result;
  result.Pool = PoolOfTake(request);
  // The policy and the take's groups, fixed before the lock: membership is
  // a few hash look-ups, and the table's lock waits for none of them.
  const policy::Policy* policy = policy::CurrentPolicy();
  const policy::PoolRules* rules = RulesOf(policy, result.Pool);
  const policy::TakeFacts facts{client_ip, request.Hostname, request.UserHash,
                                &request.Metadata};
  policy::GroupSet groups;
  if (rules != nullptr && rules->NeedsGroups()) {
    groups = policy->Membership(facts);
  }
  // Drawn before the lock, so the lock is never held across the OS call.
  std::string id = NewLeaseId();
  const config::ServerConfig& caps = config::Config().Server;
  // The checks of the caps and seats and the store under one holding:
  // concurrent takes never pass a bound.
  std::optional<models::FloatingLicense> stored = table.WithLock(
      repository::LockHolder::kTake,
      [&](repository::LeaseSlots& slots)
          -> std::optional<models::FloatingLicense> {
        auto live = slots.GetFloatingLicenseByFingerprint(key, request.Offline,
                                                          result.Pool, now);
        if (live) {
          Extend(*live, client_ip, now, rules);
          AppendMetadata(live->Metadata, request.Metadata);
          result.Change = slots.UpdateFloatingLicense(*live, now);
          result.Refreshed = true;
          return live;
        }
        // Before the seat check: a client past its bound
        // leaves no refusal in its pool's history.
        result.Cap = slots.CheckLeaseCaps(client_ip, now, caps.MaxLeasesPerIp,
                                          caps.MaxLeases);
        if (result.Cap != repository::LeaseCap::kWithin) {
          return std::nullopt;
        }
        repository::RuleMarks marks;
        if (rules != nullptr) {
          policy::Verdict v = policy::CheckTake(
              *rules, groups, slots, result.Pool, facts, request.Offline, now);
          result.Denied = v.denied;
          if (v.group) result.DeniedGroup = policy->GroupName(*v.group);
          marks = v.marks;
        } else if (!slots.HasFreeSeat(result.Pool, now)) {
          result.Denied = policy::Reason::kFull;
        }
        if (result.Denied) {
          // Events name a reason only under a policy: without one they
          // stay as they were.
          const bool named = policy != nullptr && policy->HasRules();
          slots.CountDenied(
              result.Pool, now, client_ip, request.Hostname, request.Offline,
              {static_cast<uint8_t>(*result.Denied),
               named ? policy::ReasonName(*result.Denied) : std::string_view(),
               result.DeniedGroup, request.UserHash});
          return std::nullopt;
        }
        models::FloatingLicense lease =
            NewLease(request, client_ip, std::move(key), std::move(id),
                     result.Pool, now, rules);
        result.Change = slots.CreateFloatingLicense(lease, now, marks);
        return lease;
      });
  if (stored) result.Lease = MapToFloatingLicenseActivationDto(*stored);
  return result;
}

void CountRestoredInRules(repository::LeaseTable& table) {
  const policy::Policy* policy = policy::CurrentPolicy();
  if (!policy || !policy->HasRules()) return;
  const int64_t now = clock::Now();
  table.WithLock([&](repository::LeaseSlots& slots) {
    for (size_t i = 0; i < slots.size(); ++i) {
      const repository::PackedLease& r = slots.packed(i);
      const policy::PoolRules* rules = policy->RulesOf(r.Pool());
      if (rules == nullptr || !r.Live(now)) continue;
      const models::FloatingLicense lease = r.Unpack();
      policy::GroupSet groups;
      if (rules->NeedsGroups()) {
        groups = policy->Membership(
            {lease.Ip, lease.Hostname, lease.UserHash, &lease.Metadata});
      }
      slots.Remark(static_cast<uint32_t>(i),
                   policy::MarksOfRestored(*rules, groups, slots, r.Pool(),
                                           lease.UserHash, now));
    }
  });
}

RenewResult RenewFloatingLicense(repository::LeaseTable& table,
                                 std::string_view id,
                                 const request_models::FloatingLicense& request,
                                 std::string_view client_ip) {
  const int64_t now = clock::Now();
  RenewResult result;
  const policy::Policy* policy = policy::CurrentPolicy();
  std::optional<models::FloatingLicense> stored = table.WithLock(
      repository::LockHolder::kRenew, [&](repository::LeaseSlots& slots) {
        auto lease = slots.GetFloatingLicense(id, now);
        if (!lease) return lease;
        const policy::PoolRules* rules =
            policy && policy->HasRules()
                ? policy->RulesOf(models::PoolIndexOf(lease->Pool))
                : nullptr;
        Extend(*lease, client_ip, now, rules);
        MergeMetadata(lease->Metadata, request.Metadata);
        result.Change = slots.UpdateFloatingLicense(*lease, now);
        return lease;
      });
  if (stored) result.Lease = MapToFloatingLicenseActivationDto(*stored);
  return result;
}

std::optional<dtos::FloatingLicense> GetFloatingLicense(
    repository::LeaseTable& table, std::string_view id) {
  auto lease = table.GetFloatingLicense(id);
  if (!lease) return std::nullopt;
  return MapToFloatingLicenseDto(*lease);
}

std::vector<dtos::FloatingLicense> GetFloatingLicenses(
    repository::LeaseTable& table) {
  std::vector<models::FloatingLicense> leases = table.GetFloatingLicenses();
  std::vector<dtos::FloatingLicense> views;
  views.reserve(leases.size());
  for (const models::FloatingLicense& l : leases) {
    views.push_back(MapToFloatingLicenseDto(l));
  }
  return views;
}

std::string GetFloatingLicensesJson(repository::LeaseTable& table) {
  // Room for every slot at the last answer's bytes per lease, reserved at
  // the moment: address space only until it is written, and a list of
  // hundreds of megabytes is never grown (and copied) step by step.
  static std::atomic<size_t> bytes_per_lease{512};
  std::string out = "[";
  size_t leases = 0;
  {
    lease_json::AdminViewWriter writer(out);
    repository::ForEachLiveLease(
        table, repository::LockHolder::kList, kListChunkSlots,
        [&out](const repository::LeaseSlots& slots) {
          const size_t per = bytes_per_lease.load(std::memory_order_relaxed);
          out.reserve(2 + slots.size() * (per + per / 4));
          platform::PreferHugePages(out.data(), out.capacity());
        },
        [&writer, &leases](const repository::PackedLease& r) {
          writer.Append(r);
          ++leases;
        });
    writer.Finish();
  }
  out.push_back(']');
  if (leases > 0) {
    bytes_per_lease.store(std::max<size_t>(out.size() / leases, 64),
                          std::memory_order_relaxed);
  }
  return out;
}

dtos::FloatingLicenseActivation MapToFloatingLicenseActivationDto(
    const models::FloatingLicense& lease) {
  dtos::FloatingLicenseActivation a;
  a.Id = lease.Id;
  if (lease.Offline) a.Fingerprint = lease.Fingerprint;
  a.LeaseDuration = LeaseDuration();
  a.Offline = lease.Offline;
  a.CreatedAt = lease.CreatedAt;
  a.UpdatedAt = lease.UpdatedAt;
  a.ExpiresAt = lease.ExpiresAt;
  a.Metadata = MapMetadata(lease.Metadata);
  return a;
}

dtos::FloatingLicense MapToFloatingLicenseDto(
    const models::FloatingLicense& lease) {
  dtos::FloatingLicense v;
  v.Id = lease.Id;
  v.Ip = lease.Ip;
  v.Os = lease.Os;
  v.OsVersion = lease.OsVersion;
  v.Hostname = lease.Hostname;
  v.Offline = lease.Offline;
  v.ClientVersion = lease.ClientVersion;
  v.CreatedAt = lease.CreatedAt;
  v.UpdatedAt = lease.UpdatedAt;
  v.ExpiresAt = lease.ExpiresAt;
  v.Metadata = MapMetadata(lease.Metadata);
  if (models::PoolsListed()) v.Pool = lease.Pool;
  return v;
}

}  // namespace corvane::floating_license
