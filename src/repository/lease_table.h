// The lease table: one ordered list of lease slots. Slots are only appended,
// never moved; the first slot that is not live is reused by the next create,
// and slot order decides every tie. Indexed so that every operation except
// the counts and the list costs O(log n) at a million slots.
#ifndef CORVANE_REPOSITORY_LEASE_TABLE_H_
#define CORVANE_REPOSITORY_LEASE_TABLE_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "models/floating_license.h"
#include "repository/slot_index.h"

namespace corvane::repository {

using models::FloatingLicense;

// The slots and their indexes, without a lock. Every operation that depends
// on liveness takes the time it judges by.
class LeaseSlots {
 public:
  std::optional<FloatingLicense> GetFloatingLicense(std::string_view id,
                                                    int64_t now) const;
  std::optional<FloatingLicense> GetFloatingLicenseByFingerprint(
      std::string_view fingerprint, int64_t now) const;
  // The same, matching only slots of the given kind (Offline == offline), so
  // an offline fingerprint never finds another client's online lease.
  std::optional<FloatingLicense> GetFloatingLicenseByFingerprint(
      std::string_view fingerprint, bool offline, int64_t now) const;
  int64_t GetFloatingLicensesCount(int64_t now) const;
  int64_t GetOfflineFloatingLicensesCount(int64_t now) const;
  std::vector<FloatingLicense> GetFloatingLicenses(int64_t now) const;
  void CreateFloatingLicense(FloatingLicense record, int64_t now);
  void UpdateFloatingLicense(FloatingLicense record);
  bool DeleteFloatingLicense(std::string_view id);

  // The first valid slot at or after `from` that is expired at `now`; clears
  // its IsValid and returns its index, or kNoSlot. The sweep calls it in a
  // loop, one slot per lock holding.
  uint32_t SweepNext(uint32_t from, int64_t now, FloatingLicense* swept);

  size_t size() const { return slots_.size(); }
  const FloatingLicense& slot(size_t i) const { return slots_[i]; }

 private:
  bool Live(uint32_t slot, int64_t now) const;
  void Store(uint32_t slot, FloatingLicense record);
  void Unindex(uint32_t slot);
  void Index(uint32_t slot);

  std::deque<FloatingLicense> slots_;  // stable addresses: index keys view them
  StringSlots by_id_;
  StringSlots by_fingerprint_;
  MinTree valid_expiry_;  // ExpiresAt of valid slots, int64 max otherwise
  FirstSetBits invalid_;  // slots whose IsValid is false
};

// The process's lease table: LeaseSlots behind one mutex. Each operation
// holds the lock for its whole look-up and write; WithLock lets a caller do a
// look-up and the store that follows under one holding.
class LeaseTable {
 public:
  std::optional<FloatingLicense> GetFloatingLicense(std::string_view id);
  std::optional<FloatingLicense> GetFloatingLicenseByFingerprint(
      std::string_view fingerprint);
  int64_t GetFloatingLicensesCount();
  int64_t GetOfflineFloatingLicensesCount();
  std::vector<FloatingLicense> GetFloatingLicenses();
  void CreateFloatingLicense(FloatingLicense record);
  void UpdateFloatingLicense(FloatingLicense record);
  bool DeleteFloatingLicense(std::string_view id);
  // The expiry sweep: clears IsValid of each expired valid slot in slot
  // order and writes one plain-logger line for it.
  void DeleteZombieLicenses();

  template <typename F>
  auto WithLock(F&& f) {
    std::lock_guard<std::mutex> hold(mu_);
    return f(slots_);
  }

 private:
  std::mutex mu_;
  LeaseSlots slots_;
};

}  // namespace corvane::repository

#endif  // CORVANE_REPOSITORY_LEASE_TABLE_H_
