// The compact form in which a lease slot keeps its record: the fields the
// indexes and the liveness test read, plus every text of the record in one
// heap block. A million slots of full records would spend most of their
// memory on eight string headers each and a heap block per long string.
#ifndef CORVANE_REPOSITORY_PACKED_LEASE_H_
#define CORVANE_REPOSITORY_PACKED_LEASE_H_

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/floating_license.h"
#include "models/seat_pool.h"

namespace corvane::repository {

// The record's texts in the order they are packed: the two that the
// indexes read first, so that reaching them skips at most one length. The
// journal writes packed blocks as they are and reads them back in this
// order.
inline constexpr std::string models::FloatingLicense::*kPackedTexts[] = {
    &models::FloatingLicense::Id,
    &models::FloatingLicense::Fingerprint,
    &models::FloatingLicense::Ip,
    &models::FloatingLicense::Os,
    &models::FloatingLicense::OsVersion,
    &models::FloatingLicense::UserHash,
    &models::FloatingLicense::Hostname,
    &models::FloatingLicense::ClientVersion,
};

// The places of the texts in kPackedTexts (and in PackedViews::Texts).
struct PackedText {
  enum Index {
    kId,
    kFingerprint,
    kIp,
    kOs,
    kOsVersion,
    kUserHash,
    kHostname,
    kClientVersion,
  };
};
static_assert(
    kPackedTexts[PackedText::kId] == &models::FloatingLicense::Id &&
    kPackedTexts[PackedText::kFingerprint] ==
        &models::FloatingLicense::Fingerprint &&
    kPackedTexts[PackedText::kIp] == &models::FloatingLicense::Ip &&
    kPackedTexts[PackedText::kOs] == &models::FloatingLicense::Os &&
    kPackedTexts[PackedText::kOsVersion] ==
        &models::FloatingLicense::OsVersion &&
    kPackedTexts[PackedText::kUserHash] == &models::FloatingLicense::UserHash &&
    kPackedTexts[PackedText::kHostname] == &models::FloatingLicense::Hostname &&
    kPackedTexts[PackedText::kClientVersion] ==
        &models::FloatingLicense::ClientVersion &&
    std::size(kPackedTexts) == size_t{PackedText::kClientVersion} + 1);

// Views of every text of a packed record, in kPackedTexts order, and of its
// metadata: valid while the record is neither replaced nor destroyed.
struct PackedViews {
  std::string_view Texts[std::size(kPackedTexts)];
  std::vector<std::pair<std::string_view, std::string_view>> Metadata;
};

// The fields of a record that are not texts, for packing from views.
struct PackedScalars {
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  int64_t ExpiresAt = 0;
  bool Offline = false;
  bool IsValid = false;
  models::PoolIndex Pool = models::kDefaultPool;
};

class PackedLease {
 public:
  PackedLease() = default;
  explicit PackedLease(const models::FloatingLicense& r);
  // The same record from views of its texts (a reader that finds them in
  // its input packs them without making strings first).
  PackedLease(const PackedViews& views, const PackedScalars& scalars);
  // A copy is one block allocation and a byte copy: cheaper than a copy of
  // the full record, so snapshots copy packed records under the lock.
  PackedLease(const PackedLease& other);
  PackedLease& operator=(const PackedLease& other);
  PackedLease(PackedLease&&) noexcept = default;
  PackedLease& operator=(PackedLease&&) noexcept = default;
  ~PackedLease() = default;

  models::FloatingLicense Unpack() const;
  // Fills `views` without copying a byte (its metadata vector is reused).
  void View(PackedViews* views) const;
  // Only the texts, in kPackedTexts order.
  void ViewTexts(std::string_view (&texts)[std::size(kPackedTexts)]) const;

  // Views into the record's own block: stable until the record is replaced
  // or destroyed (moving it keeps them). Empty texts view nothing.
  std::string_view Id() const { return Text(PackedText::kId); }
  std::string_view Fingerprint() const {
    return Text(PackedText::kFingerprint);
  }
  std::string_view Ip() const { return Text(PackedText::kIp); }
  std::string_view Hostname() const { return Text(PackedText::kHostname); }
  std::string_view UserHash() const { return Text(PackedText::kUserHash); }
  bool Offline() const { return offline_; }
  bool IsValid() const { return is_valid_; }
  models::PoolIndex Pool() const { return pool_; }
  int64_t ExpiresAt() const { return expires_at_; }
  int64_t CreatedAt() const { return created_at_; }
  int64_t UpdatedAt() const { return updated_at_; }
  void SetValid(bool valid) { is_valid_ = valid; }
  // Empties every text but the id and the fingerprint, and the metadata:
  // all a swept slot is still found by. Answers the old block, for the
  // caller to free after the table's lock, or null when none was replaced.
  std::unique_ptr<char[]> KeepOnlyKeys();
  // A renew that credits the same address changes only the times; the
  // journal's replay applies it without packing the record again.
  void SetTimes(int64_t updated_at, int64_t expires_at) {
    updated_at_ = updated_at;
    expires_at_ = expires_at;
  }

  // Every text and the metadata in their packed form (empty when all are
  // empty): the journal writes them as they are. See below for the layout.
  std::string_view Block() const;
  // True when the two records differ at most in their address and times,
  // so that a change between them is a renew. The pool never changes.
  bool SameExceptAddressAndTimes(const PackedLease& other) const;

  // Same rule as FloatingLicense::IsExpired.
  bool IsExpired(int64_t now) const;
  bool Live(int64_t now) const { return is_valid_ && !IsExpired(now); }

 private:
  std::string_view Text(int field) const;
  size_t BlockSize() const;

  // Each text as a LEB128 length and its bytes (id and fingerprint first,
  // then the others in record order), then the metadata count and each
  // entry's key and value the same way; null when every text is empty and
  // there is no metadata.
  std::unique_ptr<char[]> text_;
  int64_t created_at_ = 0;
  int64_t updated_at_ = 0;
  int64_t expires_at_ = 0;
  bool offline_ = false;
  bool is_valid_ = false;
  // The record's pool name, as an index into the pools the server runs
  // with: unlisted names fall to the default pool as they are packed.
  models::PoolIndex pool_ = models::kDefaultPool;
};

}  // namespace corvane::repository

#endif  // CORVANE_REPOSITORY_PACKED_LEASE_H_
