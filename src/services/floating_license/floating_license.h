// The lease operations: take (create or refresh), renew and the admin reads,
// over the lease table, and the mapping of lease records to the records the
// API answers with.
#ifndef CORVANE_SERVICES_FLOATING_LICENSE_FLOATING_LICENSE_H_
#define CORVANE_SERVICES_FLOATING_LICENSE_FLOATING_LICENSE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dtos/floating_license.h"
#include "dtos/floating_license_activation.h"
#include "models/floating_license.h"
#include "models/seat_pool.h"
#include "repository/lease_table.h"
#include "request_models/floating_license.h"
#include "services/policy/policy.h"

namespace corvane::floating_license {

// The key a lease is found by. Offline: the request's fingerprint as sent
// (even empty). Online: Sha256 of the client address, "|", the host name; the
// separator keeps 10.0.0.1 + "2pc" apart from 10.0.0.12 + "pc".
std::string LeaseKey(const request_models::FloatingLicense& request,
                     std::string_view client_ip);

// Bounds on the metadata a stored lease keeps (keys and values, in bytes):
// a refresh appends the request's entries and a renew merges them, so a
// client that restarts often would otherwise grow its lease for ever. Past
// them the oldest entries are dropped; those the request wrote are kept.
inline constexpr size_t kMaxLeaseMetadataEntries = 1024;
inline constexpr size_t kMaxLeaseMetadataBytes = 256 * 1024;

// Slots copied per holding of the table lock for the admin list: about a
// millisecond's copying at most.
inline constexpr size_t kListChunkSlots = 4096;

// The seat pool a take asks for: named by the value of its first metadata
// entry whose key folds like seats.poolKey, when that value is a listed
// pool's name; the default pool otherwise.
models::PoolIndex PoolOfTake(const request_models::FloatingLicense& request);

// What a take got: the stored lease, or nothing when a new one would pass
// a bound on the number of leases (Cap says which) or its pool had no free
// seat.
struct TakeResult {
  std::optional<dtos::FloatingLicenseActivation> Lease;
  models::PoolIndex Pool = models::kDefaultPool;  // the pool it asked for
  bool Refreshed = false;  // the client's live lease was refreshed
  repository::LeaseCap Cap = repository::LeaseCap::kWithin;
  repository::ChangeNumber Change = 0;  // the store's, when Lease is set
  // Why the pool refused it (kFull: no free seat), and the group of the
  // rule that did, if a group's rule did.
  std::optional<policy::Reason> Denied;
  std::string DeniedGroup;
};

// The longest offline lease a take may ask for: its pool's
// offline.maxLeaseDuration, else server.maxOfflineLeaseDuration.
int64_t MaxOfflineLeaseDurationOf(
    const request_models::FloatingLicense& request);

// Refreshes the live lease of the same kind and pool with the request's key,
// or stores a new one when that stays within server.maxLeasesPerIp (leases
// credited to `client_ip`) and server.maxLeases and the pool has a free
// seat. A refresh is never refused.
TakeResult CreateFloatingLicense(repository::LeaseTable& table,
                                 const request_models::FloatingLicense& request,
                                 std::string_view client_ip);

// Counts the restored leases in their pools' rules (their groups as the
// policy has them now): once, after the restore and before serving.
void CountRestoredInRules(repository::LeaseTable& table);

// What a renew got: the stored lease (none when `id` named no live lease),
// and the number of the change that stored it.
struct RenewResult {
  std::optional<dtos::FloatingLicenseActivation> Lease;
  repository::ChangeNumber Change = 0;
};

// Extends the live lease `id` by the configured duration and merges the
// request's metadata into it by key, without regard to case. Not found when
// `id` names no live lease.
RenewResult RenewFloatingLicense(repository::LeaseTable& table,
                                 std::string_view id,
                                 const request_models::FloatingLicense& request,
                                 std::string_view client_ip);

// Admin views of the live lease `id`, and of all live leases in slot order.
std::optional<dtos::FloatingLicense> GetFloatingLicense(
    repository::LeaseTable& table, std::string_view id);
std::vector<dtos::FloatingLicense> GetFloatingLicenses(
    repository::LeaseTable& table);
// The same list as the JSON array the admin route answers, written straight
// from the stored records: copied in pieces under the lock (as a save
// copies them), so no request waits long for it, and encoded once.
std::string GetFloatingLicensesJson(repository::LeaseTable& table);

dtos::FloatingLicenseActivation MapToFloatingLicenseActivationDto(
    const models::FloatingLicense& lease);
dtos::FloatingLicense MapToFloatingLicenseDto(
    const models::FloatingLicense& lease);

}  // namespace corvane::floating_license

#endif  // CORVANE_SERVICES_FLOATING_LICENSE_FLOATING_LICENSE_H_
