// Packed lease records: every field survives packing, and the views the
// indexes use see the right texts.
#include "repository/packed_lease.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::repository {
namespace {

using models::FloatingLicense;

FloatingLicense Full() {
  FloatingLicense r;
  r.Id = "6762b34f-4e26-4a8e-a032-35a1e58e1b1c";
  r.Ip = "127.0.0.1";
  r.Os = "linux";
  r.OsVersion = "12";
  r.UserHash = "u";
  r.Hostname = "bench-h0";
  r.Fingerprint = std::string(64, 'F');
  r.Offline = true;
  r.ClientVersion = "1.0";
  r.CreatedAt = -5;
  r.UpdatedAt = 1797378520;
  r.ExpiresAt = INT64_MAX;
  // Covers a wholly empty entry between two others, and a 200-byte key whose length takes two
  // bytes.
  r.Metadata = {{"k", "v"}, {"", ""}, {std::string(200, 'x'), "y"}};
  r.IsValid = true;
  return r;
}

TEST(PackedLease, RoundTripsEveryField) {
  struct Case {
    const char* name;
    FloatingLicense record;
  };
  std::vector<Case> cases = {{"empty", {}}, {"full", Full()}};
  // Flags and times but no text: the scalars must survive when text_ is null.
  FloatingLicense only_flags;
  only_flags.IsValid = true;
  only_flags.ExpiresAt = 7;
  cases.push_back({"no texts", only_flags});
  FloatingLicense odd = Full();
  odd.Id.clear();
  // The explicit length keeps the NUL; from the pointer alone the string would end after "a".
  odd.Hostname = std::string("a\0b\xff", 4);
  odd.Fingerprint = std::string(70000, 'z');  // a three-byte length
  odd.Metadata.clear();
  cases.push_back({"odd texts", odd});
  FloatingLicense only_metadata;
  // Needs a block although it holds no text: with a null one the entry would be lost.
  only_metadata.Metadata = {{"", ""}};
  cases.push_back({"only an empty metadata entry", only_metadata});
  for (const Case& c : cases) {
    PackedLease p(c.record);
    EXPECT_EQ(p.Unpack(), c.record) << c.name;
    EXPECT_EQ(p.Id(), c.record.Id) << c.name;
    EXPECT_EQ(p.Fingerprint(), c.record.Fingerprint) << c.name;
    EXPECT_EQ(p.Offline(), c.record.Offline) << c.name;
    EXPECT_EQ(p.IsValid(), c.record.IsValid) << c.name;
    EXPECT_EQ(p.ExpiresAt(), c.record.ExpiresAt) << c.name;
    // Copied before the move below takes p's block. `assigned` starts without a block, so
    // operator= is tried on an empty target.
    PackedLease copy(p);
    PackedLease assigned;
    assigned = copy;
    PackedLease moved = std::move(p);
    EXPECT_EQ(moved.Unpack(), c.record) << c.name;
    EXPECT_EQ(copy.Unpack(), c.record) << c.name;
    EXPECT_EQ(assigned.Unpack(), c.record) << c.name;
    EXPECT_EQ(assigned.Fingerprint(), c.record.Fingerprint) << c.name;
  }
}

TEST(PackedLease, LivenessFollowsTheRecordRule) {
  // The grace period lies outside the record, so it is set before the packed and full forms are
  // compared.
  models::SetGracePeriod(15);
  FloatingLicense r = Full();
  r.ExpiresAt = 100;
  PackedLease p(r);
  // The limit is 100 + 15 = 115 and the comparison is strict, so 115 is still live and 116 is the
  // first expired time.
  for (int64_t now : {0, 115, 116}) {
    EXPECT_EQ(p.IsExpired(now), r.IsExpired(now)) << now;
    EXPECT_EQ(p.Live(now), !r.IsExpired(now)) << now;
  }
  p.SetValid(false);
  // Time 0 lies before the expiry, so only the cleared flag can end liveness here.
  EXPECT_FALSE(p.Live(0));
  EXPECT_FALSE(p.Unpack().IsValid);
}

}  // namespace
}  // namespace corvane::repository

namespace corvane::repository {
namespace {

TEST(PackedLease, SameExceptAddressAndTimes) {
  const FloatingLicense base = Full();
  struct Case {
    const char* name;
    void (*change)(FloatingLicense&);
    bool same;
  };
  const Case cases[] = {
      {"nothing", [](FloatingLicense&) {}, true},
      {"address and times",
       [](FloatingLicense& r) {
         // The new address is three bytes longer, so the texts after it sit at other offsets in
         // the two blocks and must still compare equal.
         r.Ip = "2001:db8::17";
         r.UpdatedAt += 30;
         r.ExpiresAt = 5;
       },
       true},
      {"metadata value", [](FloatingLicense& r) { r.Metadata[0].Value = "w"; },
       false},
      {"metadata added", [](FloatingLicense& r) { r.Metadata.push_back({}); },
       false},
      {"host name", [](FloatingLicense& r) { r.Hostname = "other"; }, false},
      {"id", [](FloatingLicense& r) { r.Id[0] = 'x'; }, false},
      {"created", [](FloatingLicense& r) { r.CreatedAt = 1; }, false},
      {"validity", [](FloatingLicense& r) { r.IsValid = false; }, false},
      {"all empty", [](FloatingLicense& r) { r = {}; }, false},
  };
  for (const Case& c : cases) {
    // Each case changes a fresh copy, so the changes do not add up.
    FloatingLicense changed = base;
    c.change(changed);
    EXPECT_EQ(PackedLease(base).SameExceptAddressAndTimes(PackedLease(changed)),
              c.same)
        << c.name;
  }
  // Neither record has a block here, and two empty views compare equal.
  EXPECT_TRUE(PackedLease{}.SameExceptAddressAndTimes(PackedLease{}));
}

}  // namespace
}  // namespace corvane::repository
