// Lease operations over a real lease table with a fixed clock: refresh
// against new lease, lease keys, durations, the renew merge, the admin reads.
#include "services/floating_license/floating_license.h"

#include <gtest/gtest.h>

#include <random>

#include "common/clock.h"
#include "services/config/configuration.h"
#include "services/encryption/sha256.h"
#include "services/lease_json/lease_json.h"

namespace corvane::floating_license {
namespace {

using request_models::FloatingLicense;
using Entries = std::vector<models::Metadata>;

// The tests send requests built by Online and Offline through the take, renew and admin functions,
// then check both the answer and the record left in the table. The fixture fixes the configured
// duration at 60 seconds, the grace period at 15 and the clock at kT0, so every expected time is
// kT0 plus the advances a test makes itself. Tests that loop over cases build a fresh table for
// each one, because a lease left by an earlier case could otherwise be refreshed by the next.
constexpr int64_t kT0 = 1'700'000'000;

FloatingLicense Online(std::string hostname, Entries metadata = {}) {
  FloatingLicense r;
  r.Os = "Linux";
  r.Hostname = std::move(hostname);
  r.Metadata = std::move(metadata);
  return r;
}

// The fingerprint is the whole lease key here, so two of these requests with equal fingerprints
// reach the same lease whatever address they come from. The host name is fixed because it plays no
// part in an offline key.
FloatingLicense Offline(std::string fingerprint, int64_t duration,
                        Entries metadata = {}) {
  FloatingLicense r = Online("pc", std::move(metadata));
  r.Offline = true;
  r.Fingerprint = std::move(fingerprint);
  r.LeaseDuration = duration;
  return r;
}

// A take that no seat limit refuses.
dtos::FloatingLicenseActivation Take(repository::LeaseTable& table,
                                     const FloatingLicense& request,
                                     std::string_view ip) {
  // A take without a seat has no lease, and value() then throws, so the test fails here rather
  // than on a later comparison.
  return CreateFloatingLicense(table, request, ip).Lease.value();
}

// Keeps order and repeated keys, since both are part of what the metadata checks compare.
std::vector<dtos::Metadata> Dto(const Entries& entries) {
  std::vector<dtos::Metadata> out;
  for (const auto& e : entries) out.push_back({e.Key, e.Value});
  return out;
}

class LeaseOperationsTest : public ::testing::Test {
 protected:
  // The configuration is shared by the whole process, so it is copied before the change and put
  // back in TearDown. With these numbers a lease taken at kT0 expires at kT0 + 60 and is live up
  // to and including kT0 + 75.
  void SetUp() override {
    saved_ = config::Config();
    config::MutableConfig().Server.LeaseDuration = 60;
    models::SetGracePeriod(15);
    clock::SetForTesting(kT0);
  }
  void TearDown() override {
    clock::ResetForTesting();
    config::MutableConfig() = saved_;
  }

  // The stored record behind an answer.
  models::FloatingLicense Stored(const std::string& id) {
    // Looks the lease up as of the test clock, so the id must name a live lease: value() throws
    // for a lapsed or unknown one. RawSlot reads records that have lapsed.
    return table_.WithLock([&](repository::LeaseSlots& s) {
      return s.GetFloatingLicense(id, clock::Now()).value();
    });
  }

  // The slot holding `id`, live or not.
  models::FloatingLicense RawSlot(const std::string& id) {
    // Compares ids slot by slot and never asks whether the record is live. When no slot holds the
    // id the result is a default record, so callers check its Id as well.
    return table_.WithLock([&](repository::LeaseSlots& s) {
      for (size_t i = 0; i < s.size(); ++i) {
        if (s.slot(i).Id == id) return s.slot(i);
      }
      return models::FloatingLicense{};
    });
  }

  repository::LeaseTable table_;
  config::Configuration saved_;
};

TEST_F(LeaseOperationsTest, TakeAgainWhileLiveRefreshesAndAppendsMetadata) {
  auto first = Take(table_, Online("pc", {{"a", "1"}}), "10.0.0.1");
  clock::AdvanceForTesting(10);
  FloatingLicense again = Online("pc", {{"a", "2"}, {"b", "3"}});
  again.Os = "Other";  // creation fields are not refreshed
  auto second = Take(table_, again, "10.0.0.1");

  EXPECT_EQ(second.Id, first.Id);
  EXPECT_EQ(second.CreatedAt, kT0);
  EXPECT_EQ(second.UpdatedAt, kT0 + 10);
  // A refresh counts the configured 60 seconds from its own time, 10 + 60, and does not add them
  // to the old expiry.
  EXPECT_EQ(second.ExpiresAt, kT0 + 70);
  // A take appends without looking for equal keys, so both values of "a" stay. Only a renew merges
  // by key.
  EXPECT_EQ(second.Metadata, Dto({{"a", "1"}, {"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(Stored(first.Id).Os, "Linux");
  EXPECT_EQ(table_.GetFloatingLicensesCount(), 1);
}

TEST_F(LeaseOperationsTest, TakeAfterExpiryMakesANewLease) {
  auto first = Take(table_, Online("pc"), "10.0.0.1");
  // At kT0 + 75 the lease is in its last live second, so the take refreshes it and moves its
  // expiry to kT0 + 135. It is then live through kT0 + 150, and the next advance, of 76 seconds,
  // lands on kT0 + 151, the first second at which a new lease is due.
  clock::AdvanceForTesting(60 + 15);
  EXPECT_EQ(Take(table_, Online("pc"), "10.0.0.1").Id, first.Id);
  clock::AdvanceForTesting(60 + 15 + 1);
  auto later = Take(table_, Online("pc"), "10.0.0.1");
  EXPECT_NE(later.Id, first.Id);
  EXPECT_EQ(later.CreatedAt, kT0 + 151);
}

TEST_F(LeaseOperationsTest, OnlineKeyIsAddressSeparatorHostname) {
  FloatingLicense r = Online("pc");
  r.Fingerprint = "chosen-by-client";  // ignored online
  auto a = Take(table_, r, "10.0.0.1");
  EXPECT_EQ(a.Fingerprint, "");
  EXPECT_FALSE(a.Offline);
  EXPECT_EQ(Stored(a.Id).Fingerprint, encryption::Sha256("10.0.0.1|pc"));
  r.Fingerprint = "another";
  EXPECT_EQ(Take(table_, r, "10.0.0.1").Id, a.Id);
  // An offline request without a fingerprint keeps the empty key; the address is not used as a
  // substitute.
  EXPECT_EQ(LeaseKey(Offline("", 5), "10.0.0.1"), "");
}

// Each pair of requests comes from different clients: the second must get a
// lease of its own and leave the first untouched.
TEST_F(LeaseOperationsTest, DifferentClientsNeverShareALease) {
  // The last two cases give an offline client exactly the key an online client hashes to. The keys
  // are then equal, so only the match on the kind of lease keeps the two apart.
  const std::string online_key = encryption::Sha256("10.0.0.1|pc");
  struct Case {
    const char* name;
    FloatingLicense first_request;
    std::string first_ip;
    FloatingLicense second_request;
    std::string second_ip;
  } cases[] = {
      {"same host, other address", Online("pc"), "10.0.0.1", Online("pc"),
       "10.0.0.2"},
      {"address digits moved into the host", Online("2pc"), "10.0.0.1",
       Online("pc"), "10.0.0.12"},
      {"offline fingerprint equal to an online key", Online("pc"), "10.0.0.1",
       Offline(online_key, 60), "10.0.0.9"},
      {"online client after an offline one with its key",
       Offline(online_key, 60), "10.0.0.9", Online("pc"), "10.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    repository::LeaseTable table;
    auto first = Take(table, c.first_request, c.first_ip);
    // The one-second step exposes a wrong refresh: it would leave UpdatedAt one second after
    // CreatedAt, while a new lease has the two equal.
    clock::AdvanceForTesting(1);
    auto second = Take(table, c.second_request, c.second_ip);
    EXPECT_NE(second.Id, first.Id);
    EXPECT_EQ(second.CreatedAt, second.UpdatedAt);
    auto first_now = table.GetFloatingLicense(first.Id);
    ASSERT_TRUE(first_now.has_value());
    EXPECT_EQ(first_now->Ip, c.first_ip);
    EXPECT_EQ(first_now->UpdatedAt, first.UpdatedAt);
    EXPECT_EQ(table.GetFloatingLicensesCount(), 2);
  }
}

TEST_F(LeaseOperationsTest, OfflineLeaseUsesRequestedDurationOnlyWhenNew) {
  struct Case {
    int64_t requested, expires_at;
  } cases[] = {
      {300, kT0 + 300},
      {0, kT0},
      {INT64_MAX, INT64_MAX},  // saturates instead of overflowing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    repository::LeaseTable table;
    // The previous case left the clock 10 seconds on, and the expected expiries count from kT0.
    clock::SetForTesting(kT0);
    auto a = Take(table, Offline("fp", c.requested), "10.0.0.1");
    EXPECT_EQ(a.ExpiresAt, c.expires_at);
    // The answer reports the configured duration even though the first expiry came from the
    // requested one.
    EXPECT_EQ(a.LeaseDuration, 60);
    EXPECT_EQ(a.Fingerprint, "fp");
    EXPECT_TRUE(a.Offline);

    clock::AdvanceForTesting(10);
    // The requested 999 is ignored on a refresh, which can also shorten a lease: the first case
    // goes from kT0 + 300 to kT0 + 70. The zero-duration lease expired at kT0 but is still within
    // its grace period 10 seconds later, so it too is refreshed and not replaced.
    auto again = Take(table, Offline("fp", 999), "10.0.0.2");
    EXPECT_EQ(again.Id, a.Id);
    EXPECT_EQ(again.ExpiresAt, kT0 + 10 + 60);
  }
}

TEST_F(LeaseOperationsTest, RenewExtendsAndMergesMetadataByFoldedKey) {
  auto a = Take(table_,
                Offline("fp", 300,
                        {{"color", "red"},
                         {"äpfel", "1"},
                         {"σίσυφος", "x"},
                         {"привет", "p"},
                         {"dup", "1"},
                         {"DUP", "2"}}),
                "10.0.0.1");
  clock::AdvanceForTesting(20);
  FloatingLicense renew = Online("ignored", {{"COLOR", "blue"},
                                             {"ÄPFEL", "2"},
                                             {"ΣΊΣΥΦΟΣ", "y"},
                                             {"ПРИВЕТ", "P"},
                                             {"Dup", "3"},
                                             {"new", "n"},
                                             {"NEW", "N"},
                                             {"straße", "s"},
                                             {"STRASSE", "S"},
                                             {"\xff", "b1"},
                                             {"\xff", "b2"}});
  auto r = RenewFloatingLicense(table_, a.Id, renew, "10.0.0.2").Lease;
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Id, a.Id);
  EXPECT_EQ(r->CreatedAt, kT0);
  EXPECT_EQ(r->UpdatedAt, kT0 + 20);
  EXPECT_EQ(r->ExpiresAt, kT0 + 20 + 60);  // configured, though offline
  EXPECT_EQ(r->Fingerprint, "fp");
  EXPECT_EQ(r->Metadata, Dto({{"color", "blue"},
                              {"äpfel", "2"},
                              {"σίσυφος", "y"},
                              {"привет", "P"},
                              {"dup", "3"},
                              {"DUP", "2"},
                              {"new", "N"},
                              {"straße", "s"},
                              {"STRASSE", "S"},
                              {"\xff", "b2"}}));
  models::FloatingLicense stored = Stored(a.Id);
  EXPECT_EQ(stored.Ip, "10.0.0.2");
  EXPECT_EQ(stored.Hostname,
            "pc");  // request fields other than metadata unused
  EXPECT_TRUE(stored.Offline);
}

// Counts keys as well as values, the same measure kMaxLeaseMetadataBytes is stated in.
size_t Bytes(const Entries& entries) {
  size_t bytes = 0;
  for (const auto& e : entries) bytes += e.Key.size() + e.Value.size();
  return bytes;
}

// A client that takes its lease again and again (it restarts often) keeps
// a lease of bounded size: the newest entries, in order.
TEST_F(LeaseOperationsTest, RefreshesKeepTheNewestMetadataWithinTheBounds) {
  // Each case reaches one bound only. 1024 entries of about 105 bytes stay far below 256 KiB. With
  // 2000-byte values and the five-byte keys of the last takes, an entry is 2005 bytes, and 262,144
  // / 2005 gives 130 entries, well under the entry bound.
  struct Case {
    const char* what;
    size_t value_bytes;
    size_t kept;  // entries at the cap
  } cases[] = {
      {"entries bound", 100, kMaxLeaseMetadataEntries},
      {"bytes bound", 2000, kMaxLeaseMetadataBytes / 2005},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    repository::LeaseTable table;
    std::string id;
    // The clock stands still, so the lease stays live and each take after the first is a refresh
    // that adds one entry.
    for (int i = 0; i < 2000; ++i) {
      const std::string key = "k" + std::to_string(i);
      auto a =
          Take(table, Online("pc", {{key, std::string(c.value_bytes, 'v')}}),
               "10.0.0.1");
      if (i == 0) id = a.Id;
      ASSERT_EQ(a.Id, id);
      ASSERT_LE(a.Metadata->size(), c.kept);
    }
    Entries stored = table.GetFloatingLicense(id)->Metadata;
    ASSERT_EQ(stored.size(), c.kept);
    EXPECT_LE(Bytes(stored), kMaxLeaseMetadataBytes);
    for (size_t i = 0; i < stored.size(); ++i) {
      // The survivors are the last ones taken, in order: the first is k976 for the entry bound
      // (2000 - 1024) and k1870 for the byte bound (2000 - 130).
      EXPECT_EQ(stored[i].Key, "k" + std::to_string(2000 - c.kept + i));
    }
  }
}

// A lease stored past its bounds (restored from a saved list edited by
// hand) is kept as it is until its next refresh or renew trims it.
TEST_F(LeaseOperationsTest, ALeaseStoredPastItsBoundsIsTrimmedWhenNextTaken) {
  Entries oversized;
  for (int i = 0; i < 3000; ++i) {
    oversized.push_back({"k" + std::to_string(i), "v"});
  }
  for (bool renew : {false, true}) {
    SCOPED_TRACE(renew ? "renew" : "refresh");
    repository::LeaseTable table;
    models::FloatingLicense saved;
    saved.Id = "restored";
    saved.Fingerprint = LeaseKey(Online("pc"), "10.0.0.1");
    saved.ExpiresAt = kT0 + 60;
    saved.Metadata = oversized;
    saved.IsValid = true;
    table.CreateFloatingLicense(saved);
    ASSERT_EQ(table.GetFloatingLicense("restored")->Metadata.size(), 3000u);

    auto a = renew ? *RenewFloatingLicense(table, "restored", Online("pc"),
                                           "10.0.0.1")
                          .Lease
                   : Take(table, Online("pc"), "10.0.0.1");
    ASSERT_EQ(a.Id, "restored");
    Entries stored = table.GetFloatingLicense("restored")->Metadata;
    ASSERT_EQ(stored.size(), kMaxLeaseMetadataEntries);
    EXPECT_EQ(stored.front().Key, "k1976");
    EXPECT_EQ(stored.back().Key, "k2999");
  }
}

// A renew of a lease at its bounds keeps what it wrote, even an entry at the
// front, and drops the oldest of the others.
TEST_F(LeaseOperationsTest, RenewAtTheBoundsKeepsWhatItWrote) {
  auto a = Take(table_, Online("pc"), "10.0.0.1");
  auto store = [&](Entries metadata) {
    table_.WithLock([&](repository::LeaseSlots& s) {
      models::FloatingLicense l = s.GetFloatingLicense(a.Id, kT0).value();
      l.Metadata = std::move(metadata);
      s.UpdateFloatingLicense(l);
    });
  };
  auto numbered = [](std::string prefix, size_t count, size_t value_bytes) {
    Entries out;
    for (size_t i = 0; i < count; ++i) {
      out.push_back(
          {prefix + std::to_string(i), std::string(value_bytes, 'v')});
    }
    return out;
  };

  store(numbered("k", kMaxLeaseMetadataEntries, 1));
  auto r = RenewFloatingLicense(table_, a.Id,
                                Online("pc", {{"K0", "new"}, {"added", "x"}}),
                                "10.0.0.1")
               .Lease;
  ASSERT_TRUE(r.has_value());
  Entries stored = Stored(a.Id).Metadata;
  ASSERT_EQ(stored.size(), kMaxLeaseMetadataEntries);
  EXPECT_EQ(stored[0], (models::Metadata{"k0", "new"}));
  EXPECT_EQ(stored[1].Key, "k2");  // k1 was the oldest not written
  EXPECT_EQ(stored.back(), (models::Metadata{"added", "x"}));
  EXPECT_EQ(r->Metadata->size(), kMaxLeaseMetadataEntries);

  // 250,890 bytes stored; the renew brings 20,090 more, 8,836 past the
  // bound: the nine oldest not written (1,002 bytes each) go.
  store(numbered("k", 250, 1000));
  Entries renew = numbered("new", 20, 1000);
  renew.insert(renew.begin(), {"k0", std::string(1000, 'n')});
  r = RenewFloatingLicense(table_, a.Id, Online("pc", renew), "10.0.0.1").Lease;
  ASSERT_TRUE(r.has_value());
  stored = Stored(a.Id).Metadata;
  EXPECT_LE(Bytes(stored), kMaxLeaseMetadataBytes);
  ASSERT_EQ(stored.size(), 250u - 9 + 20);
  EXPECT_EQ(stored[0].Value, std::string(1000, 'n'));
  EXPECT_EQ(stored[1].Key, "k10");
  EXPECT_EQ(stored.back().Key, "new19");
}

TEST_F(LeaseOperationsTest, RenewOfNoLiveLeaseIsNotFoundAndChangesNothing) {
  auto dropped = Take(table_, Online("a"), "10.0.0.1");
  ASSERT_TRUE(table_.DeleteFloatingLicense(dropped.Id));
  auto lapsing = Take(table_, Online("b"), "10.0.0.1");
  EXPECT_FALSE(
      RenewFloatingLicense(table_, dropped.Id, Online("a"), "10.0.0.1").Lease);
  EXPECT_FALSE(
      RenewFloatingLicense(table_, "no-such-id", Online("a"), "10.0.0.1")
          .Lease);

  clock::AdvanceForTesting(60 + 15);  // last live second
  auto kept =
      RenewFloatingLicense(table_, lapsing.Id, Online("b"), "10.0.0.1").Lease;
  ASSERT_TRUE(kept.has_value());
  clock::AdvanceForTesting(60 + 15 + 1);
  EXPECT_FALSE(RenewFloatingLicense(table_, lapsing.Id,
                                    Online("b", {{"k", "v"}}), "10.0.0.2")
                   .Lease);
  models::FloatingLicense slot = RawSlot(lapsing.Id);
  EXPECT_EQ(slot.Id, lapsing.Id);
  EXPECT_EQ(slot.Ip, "10.0.0.1");
  EXPECT_EQ(slot.ExpiresAt, kT0 + 75 + 60);
  EXPECT_TRUE(slot.Metadata.empty());
}

TEST_F(LeaseOperationsTest, AdminViewsOfLiveLeases) {
  EXPECT_TRUE(GetFloatingLicenses(table_).empty());
  auto a = Take(table_, Online("a"), "10.0.0.1");
  FloatingLicense offline = Offline("fp", 5, {{"k", "v"}});
  // The expected view below has no entry for the user hash, so it must not turn up in what an
  // admin reads.
  offline.UserHash = "secret-ish";
  offline.ClientVersion = "2.1";
  auto b = Take(table_, offline, "10.0.0.2");

  EXPECT_FALSE(a.Metadata.has_value());  // none: null, not an empty list
  auto view = GetFloatingLicense(table_, b.Id);
  ASSERT_TRUE(view.has_value());
  dtos::FloatingLicense want{
      b.Id, "10.0.0.2", "Linux",          "", "pc", true, "2.1", kT0,
      kT0,  kT0 + 5,    Dto({{"k", "v"}})};
  EXPECT_EQ(*view, want);

  auto all = GetFloatingLicenses(table_);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Id, a.Id);
  EXPECT_FALSE(all[0].Metadata.has_value());
  EXPECT_EQ(all[1], want);

  // b expires at kT0 + 5 and is live through kT0 + 20, so at kT0 + 21 only a is listed.
  clock::AdvanceForTesting(5 + 15 + 1);  // b lapses, a is still live
  EXPECT_FALSE(GetFloatingLicense(table_, b.Id).has_value());
  EXPECT_EQ(GetFloatingLicenses(table_).size(), 1u);
}

// The admin list written straight from the stored records is byte for byte
// the mapped views' JSON: texts that need escapes and none, metadata or
// none, offline or not, lapsed records left out, pools listed or not.
TEST_F(LeaseOperationsTest, TheDirectListIsTheMappedViewsJson) {
  const std::string texts[] = {
      "",   "pc", "a\"b\\c\n\x01", "\xC3\xA9t\xC3\xA9", std::string(300, 'w'),
      "<&>"};
  std::mt19937 rng(7);
  auto pick = [&] { return texts[rng() % std::size(texts)]; };
  for (int listed = 0; listed < 2; ++listed) {
    models::ScopedSeatPoolsForTesting pools(
        listed ? std::vector<models::SeatPool>{{"cad", std::nullopt}}
               : std::vector<models::SeatPool>{});
    repository::LeaseTable table;
    EXPECT_EQ(GetFloatingLicensesJson(table), "[]");
    for (int i = 0; i < 300; ++i) {
      models::FloatingLicense l;
      l.Id = "id-" + std::to_string(i);
      l.Ip = pick();
      l.Os = pick();
      l.OsVersion = pick();
      l.UserHash = pick();
      l.Hostname = pick();
      l.ClientVersion = pick();
      l.Fingerprint = pick() + std::to_string(i);
      l.Offline = rng() % 2;
      l.CreatedAt = kT0 - static_cast<int64_t>(rng() % 100);
      l.UpdatedAt = kT0;
      l.ExpiresAt = kT0 + static_cast<int64_t>(rng() % 60) - 30;
      l.IsValid = rng() % 8 != 0;
      l.Pool = rng() % 2 ? "cad" : "";
      for (unsigned n = rng() % 3; n > 0; --n)
        l.Metadata.push_back({pick(), pick()});
      table.CreateFloatingLicense(l);
    }
    EXPECT_EQ(GetFloatingLicensesJson(table),
              lease_json::ToJson(GetFloatingLicenses(table)))
        << "pools listed: " << listed;
  }
}

}  // namespace
}  // namespace corvane::floating_license
