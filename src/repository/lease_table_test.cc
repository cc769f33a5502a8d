// Lease table: the first-slot rules, and a differential run of the indexed
// table against a plain linear table written from the slot rules alone.
#include "repository/lease_table.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/clock.h"

namespace corvane::repository {
namespace {

using models::FloatingLicense;

// The reference: every operation is the straightforward scan.
class LinearSlots {
 public:
  std::optional<FloatingLicense> GetFloatingLicense(const std::string& id,
                                                    int64_t now) const {
    for (const auto& r : slots_) {
      if (r.Id == id) return Live(r, now) ? std::optional(r) : std::nullopt;
    }
    return std::nullopt;
  }
  std::optional<FloatingLicense> GetFloatingLicenseByFingerprint(
      const std::string& fp, bool offline, int64_t now,
      const std::string* pool = nullptr) const {
    for (const auto& r : slots_) {
      if (r.Fingerprint == fp && r.Offline == offline &&
          (pool == nullptr || r.Pool == *pool)) {
        return Live(r, now) ? std::optional(r) : std::nullopt;
      }
    }
    return std::nullopt;
  }
  PoolUsage Usage(const std::string& pool, int64_t now) const {
    PoolUsage u;
    for (const auto& r : slots_) {
      if (r.Pool != pool || !Live(r, now)) continue;
      ++u.InUse;
      u.OfflineInUse += r.Offline;
    }
    return u;
  }
  int64_t Count(int64_t now, bool offline_only) const {
    int64_t n = 0;
    for (const auto& r : slots_)
      n += Live(r, now) && (!offline_only || r.Offline);
    return n;
  }
  std::vector<FloatingLicense> List(int64_t now) const {
    std::vector<FloatingLicense> out;
    for (const auto& r : slots_)
      if (Live(r, now)) out.push_back(r);
    return out;
  }
  void Create(const FloatingLicense& rec, int64_t now) {
    for (auto& r : slots_) {
      if (!r.IsValid || r.IsExpired(now)) {
        r = rec;
        return;
      }
    }
    slots_.push_back(rec);
  }
  void Update(const FloatingLicense& rec) {
    for (auto& r : slots_) {
      if (r.Id == rec.Id) {
        r = rec;
        return;
      }
    }
  }
  bool Delete(const std::string& id) {
    for (auto& r : slots_) {
      if (r.Id == id) {
        r = FloatingLicense{};
        r.Pool = models::PoolRecordName(models::kDefaultPool);
        return true;
      }
    }
    return false;
  }
  // A swept slot keeps what a drop or update finds it by, and its times.
  std::vector<std::string> Sweep(int64_t now) {
    std::vector<std::string> dropped;
    for (auto& r : slots_) {
      if (r.IsExpired(now) && r.IsValid) {
        r.IsValid = false;
        dropped.push_back(r.Id);
        for (auto text : kPackedTexts) {
          if (text != &FloatingLicense::Id &&
              text != &FloatingLicense::Fingerprint) {
            (r.*text).clear();
          }
        }
        r.Metadata.clear();
      }
    }
    return dropped;
  }
  size_t Trim(size_t count) {
    size_t cut = 0;
    while (cut < count && !slots_.empty() && !slots_.back().IsValid) {
      slots_.pop_back();
      ++cut;
    }
    return cut;
  }
  // The valid slots crediting `ip`: live, or lapsed and not yet swept.
  int64_t HeldBy(const std::string& ip) const {
    int64_t n = 0;
    for (const auto& r : slots_) n += r.IsValid && r.Ip == ip;
    return n;
  }
  LeaseCap Caps(const std::string& ip, int64_t now, int64_t per_address,
                int64_t in_all) const {
    if (per_address > 0) {
      int64_t held = HeldBy(ip);
      for (const auto& r : slots_) {
        if (Live(r, now)) continue;
        held -= r.IsValid && r.Ip == ip;  // the slot a create takes
        break;
      }
      if (held >= per_address) return LeaseCap::kPerAddress;
    }
    if (in_all > 0 && Count(now, false) >= in_all) return LeaseCap::kInAll;
    return LeaseCap::kWithin;
  }
  const std::vector<FloatingLicense>& slots() const { return slots_; }

 private:
  // Both tests are needed: a lapsed lease stays IsValid until a sweep reaches it, and a swept one
  // must stay dead even if the clock moves back before its expiry.
  static bool Live(const FloatingLicense& r, int64_t now) {
    return r.IsValid && !r.IsExpired(now);
  }
  std::vector<FloatingLicense> slots_;
};

std::vector<std::string> SweepAll(LeaseSlots& t, int64_t now) {
  std::vector<std::string> dropped;
  FloatingLicense swept;
  GivenBack given_back;
  for (uint32_t s = t.SweepNext(0, now, &swept, &given_back); s != kNoSlot;
       s = t.SweepNext(s + 1, now, &swept, &given_back)) {
    dropped.push_back(swept.Id);
  }
  return dropped;
}

size_t Trim(LeaseSlots& t, size_t count) {
  GivenBack given_back;
  return t.TrimTail(count, &given_back);
}

// One step of the indexes' shrink; counts the indexes and trees replaced.
ShrinkStep ShrinkOnce(LeaseSlots& t, size_t count, size_t* replaced) {
  GivenBack given_back;
  std::vector<int64_t> tree;
  uint32_t cap = 0;
  ShrinkStep step = t.ShrinkIndexes(count, &tree, &cap, &given_back);
  if (step == ShrinkStep::kNeedsTree) {
    tree = MinTree::ShrunkTree(cap);
    step = t.ShrinkIndexes(count, &tree, &cap, &given_back);
  }
  *replaced += given_back.indexes.size() + !given_back.tree.empty();
  return step;
}

// Snapshots deliver packed records; unpacking them lets the tests compare them with the lists of
// plain records, in the same order.
std::vector<FloatingLicense> Unpacked(const std::vector<PackedLease>& packed) {
  std::vector<FloatingLicense> out;
  for (const PackedLease& p : packed) out.push_back(p.Unpack());
  return out;
}

// Builds a lease that counts as valid; fields not set here, such as the pool and the IP address,
// keep their defaults. Tests that want a dead record clear IsValid afterwards or pass an expiry
// far enough in the past.
FloatingLicense Lease(std::string id, std::string fp, int64_t expires,
                      bool offline = false) {
  FloatingLicense r;
  r.Id = std::move(id);
  r.Fingerprint = std::move(fp);
  r.ExpiresAt = expires;
  r.Offline = offline;
  r.IsValid = true;
  return r;
}

class LeaseTableTest : public ::testing::Test {
 protected:
  // The grace period is set through a free function and not on the table, so it is set again
  // before each test of this fixture. With 15, a lease that expires at 100 is live up to and
  // including 115.
  void SetUp() override { models::SetGracePeriod(15); }
  LeaseSlots t_;
};

// The look-ups run before the first create, so the indexes are asked while they hold nothing. An
// empty fingerprint is an ordinary key here and must find no slot.
TEST_F(LeaseTableTest, EmptyTable) {
  EXPECT_EQ(t_.GetFloatingLicensesCount(0), 0);
  EXPECT_EQ(t_.GetOfflineFloatingLicensesCount(0), 0);
  EXPECT_TRUE(t_.GetFloatingLicenses(0).empty());
  EXPECT_FALSE(t_.GetFloatingLicense("a", 0));
  EXPECT_FALSE(t_.GetFloatingLicenseByFingerprint("", false, 0));
  t_.CreateFloatingLicense(Lease("a", "F", 100), 0);
  EXPECT_EQ(t_.size(), 1u);
}

// No sweep runs in this test: the change between 115 and 116 comes from the clock argument alone,
// so the look-up, the counts and the list must each apply the expiry themselves.
TEST_F(LeaseTableTest, LiveUntilExpiryPlusGraceInclusive) {
  t_.CreateFloatingLicense(Lease("a", "F", 100, true), 0);
  EXPECT_TRUE(t_.GetFloatingLicense("a", 115));
  EXPECT_EQ(t_.GetFloatingLicensesCount(115), 1);
  EXPECT_EQ(t_.GetOfflineFloatingLicensesCount(115), 1);
  EXPECT_FALSE(t_.GetFloatingLicense("a", 116));
  EXPECT_EQ(t_.GetFloatingLicensesCount(116), 0);
  EXPECT_TRUE(t_.GetFloatingLicenses(116).empty());
}

TEST_F(LeaseTableTest, FirstMatchingSlotDecidesEvenWhenNotLive) {
  t_.CreateFloatingLicense(Lease("a", "F", 10), 0);
  t_.CreateFloatingLicense(Lease("b", "G", 1000), 0);
  t_.CreateFloatingLicense(Lease("d", "F", 1000), 0);
  // At 100 slot 0 (fingerprint F) is expired and hides the live F in slot 2.
  EXPECT_FALSE(t_.GetFloatingLicenseByFingerprint("F", false, 100));
  // The other kind never matches.
  EXPECT_FALSE(t_.GetFloatingLicenseByFingerprint("G", true, 100));
  // The live lease in slot 1 is found under its own kind, so the refusal just above came from the
  // offline flag and not from the expiry.
  EXPECT_TRUE(t_.GetFloatingLicenseByFingerprint("G", false, 100));
  // A create reuses the expired slot 0 although a later slot exists.
  t_.CreateFloatingLicense(Lease("c", "H", 1000), 100);
  // Slot 0 lapsed after 10 + 15 = 25, so at 100 it was free for reuse without any sweep. The size
  // stays at 3 because nothing was appended.
  EXPECT_EQ(t_.slot(0).Id, "c");
  EXPECT_EQ(t_.size(), 3u);
}

// Three live leases fill slots 0 to 2. Deleting "c" frees slot 2, "d" takes it, and with no free
// slot left "e" has to be appended as the fourth.
TEST_F(LeaseTableTest, DropResetsAndTheSlotIsReused) {
  for (auto id : {"a", "b", "c"})
    t_.CreateFloatingLicense(Lease(id, id, 100), 0);
  EXPECT_TRUE(t_.DeleteFloatingLicense("c"));
  EXPECT_EQ(t_.slot(2), FloatingLicense{});
  EXPECT_FALSE(t_.DeleteFloatingLicense("c"));
  t_.CreateFloatingLicense(Lease("d", "d", 100), 0);
  EXPECT_EQ(t_.size(), 3u);
  EXPECT_EQ(t_.slot(2).Id, "d");
  t_.CreateFloatingLicense(Lease("e", "e", 100), 0);
  EXPECT_EQ(t_.size(), 4u);
}

TEST_F(LeaseTableTest, DropAndUpdateFindSweptSlots) {
  t_.CreateFloatingLicense(Lease("a", "F", 10), 0);
  // The lease lapsed after 25, so the sweep at 100 reports it once; the second sweep finds the
  // slot already marked and reports nothing.
  EXPECT_EQ(SweepAll(t_, 100), std::vector<std::string>{"a"});
  EXPECT_TRUE(SweepAll(t_, 100).empty());
  FloatingLicense renewed = Lease("a", "F", 500);
  // The renewed record is valid and expires at 500, so the update brings the swept slot back to
  // life. This works only because the sweep left the slot reachable by its id.
  t_.UpdateFloatingLicense(renewed);
  EXPECT_TRUE(t_.GetFloatingLicense("a", 100));
  t_.UpdateFloatingLicense(Lease("zz", "F", 500));  // no slot: no change
  EXPECT_EQ(t_.size(), 1u);
  EXPECT_TRUE(t_.DeleteFloatingLicense("a"));
  EXPECT_FALSE(t_.DeleteFloatingLicense("a"));
}

// A swept slot gives back every text but its keys, the slots not valid at
// the end are cut off, and creates then land where they would have.
TEST_F(LeaseTableTest, SweptSlotsKeepTheirKeysAndTheTailIsCut) {
  FloatingLicense fat = Lease("a", "F", 10);
  fat.CreatedAt = 3;
  fat.Ip = "10.0.0.1";
  fat.Hostname = std::string(1000, 'h');
  fat.Metadata = {{"k", std::string(1000, 'v')}};
  t_.CreateFloatingLicense(fat, 0);
  t_.CreateFloatingLicense(Lease("b", "G", 10), 0);
  t_.CreateFloatingLicense(Lease("c", "H", 1000), 0);
  t_.CreateFloatingLicense(Lease("d", "I", 10), 0);
  EXPECT_EQ(SweepAll(t_, 100), (std::vector<std::string>{"a", "b", "d"}));
  FloatingLicense swept = Lease("a", "F", 10);
  swept.CreatedAt = 3;
  swept.IsValid = false;
  EXPECT_EQ(t_.slot(0), swept);
  EXPECT_LT(t_.packed(0).Block().size(), 16u);
  EXPECT_TRUE(t_.DeleteFloatingLicense("b"));  // found as the slot says
  EXPECT_EQ(Trim(t_, 10), 1u);                 // d; c is live
  EXPECT_EQ(t_.size(), 3u);
  EXPECT_FALSE(t_.DeleteFloatingLicense("d"));
  EXPECT_TRUE(t_.DeleteFloatingLicense("c"));
  EXPECT_EQ(Trim(t_, 2), 2u);  // a piece at a time
  EXPECT_EQ(Trim(t_, 2), 1u);
  EXPECT_EQ(t_.size(), 0u);
  EXPECT_EQ(Trim(t_, 2), 0u);
  t_.CreateFloatingLicense(Lease("e", "F", 1000), 100);
  EXPECT_TRUE(t_.GetFloatingLicenseByFingerprint("F", false, 100));
  EXPECT_EQ(t_.GetFloatingLicensesCount(100), 1);
  // Not while a snapshot reads the slots it began with.
  EXPECT_TRUE(t_.DeleteFloatingLicense("e"));
  TableSnapshot snapshot;
  ASSERT_TRUE(snapshot.Begin(t_));
  EXPECT_EQ(Trim(t_, 2), 0u);
  snapshot.End();
  EXPECT_EQ(Trim(t_, 2), 1u);
}

FloatingLicense LeaseOf(std::string id, std::string ip, int64_t expires) {
  FloatingLicense r = Lease(id, id, expires);
  r.Ip = std::move(ip);
  return r;
}

// An address's leases count against its cap until they are dropped, swept
// or credited to another address by a renew; a lapsed lease in the slot
// the next take reuses is replaced, not added to. The cap of all leases
// counts live ones only.
TEST_F(LeaseTableTest, LeaseCapsCountEachAddressAndAll) {
  const std::string a = "10.0.0.1", b = "10.0.0.2";
  t_.CreateFloatingLicense(LeaseOf("a1", a, 100), 0);
  t_.CreateFloatingLicense(LeaseOf("a2", a, 1000), 0);
  t_.CreateFloatingLicense(LeaseOf("b1", b, 1000), 0);
  EXPECT_EQ(t_.CheckLeaseCaps(a, 0, 2, 0), LeaseCap::kPerAddress);
  EXPECT_EQ(t_.CheckLeaseCaps(a, 0, 3, 0), LeaseCap::kWithin);
  EXPECT_EQ(t_.CheckLeaseCaps(b, 0, 2, 0), LeaseCap::kWithin);
  EXPECT_EQ(t_.CheckLeaseCaps(b, 0, 0, 3), LeaseCap::kInAll);
  EXPECT_EQ(t_.CheckLeaseCaps(b, 0, 0, 4), LeaseCap::kWithin);
  // A renew from the same address keeps the count; from another moves it.
  t_.UpdateFloatingLicense(LeaseOf("a2", a, 1100), 0);
  EXPECT_EQ(t_.HeldBy(a), 2);
  t_.UpdateFloatingLicense(LeaseOf("a2", b, 1100), 0);
  EXPECT_EQ(t_.HeldBy(a), 1);
  EXPECT_EQ(t_.HeldBy(b), 2);
  EXPECT_TRUE(t_.DeleteFloatingLicense("b1"));
  EXPECT_EQ(t_.HeldBy(b), 1);
  // a1 lapsed at 116: no longer live, but held by `a` until the sweep, save
  // that it is the slot a take of `a` would reuse.
  EXPECT_EQ(t_.CheckLeaseCaps(b, 200, 0, 2), LeaseCap::kWithin);
  EXPECT_EQ(t_.CheckLeaseCaps(a, 200, 1, 0), LeaseCap::kWithin);
  t_.CreateFloatingLicense(LeaseOf("c1", b, 1000), 0);  // the dropped slot 2
  t_.CreateFloatingLicense(LeaseOf("c2", b, 1000), 0);  // appended
  EXPECT_EQ(t_.CheckLeaseCaps(a, 200, 1, 0), LeaseCap::kWithin);
  EXPECT_TRUE(t_.DeleteFloatingLicense("c2"));
  t_.UpdateFloatingLicense(LeaseOf("c1", "10.0.0.3", 1000), 0);
  t_.CreateFloatingLicense(LeaseOf("d1", b, 50), 0);  // slot 3, lapses too
  EXPECT_EQ(t_.HeldBy(b), 2);
  EXPECT_EQ(t_.CheckLeaseCaps(b, 200, 2, 0), LeaseCap::kPerAddress);
  EXPECT_EQ(SweepAll(t_, 200), (std::vector<std::string>{"a1", "d1"}));
  EXPECT_EQ(t_.HeldBy(a), 0);
  EXPECT_EQ(t_.CheckLeaseCaps(b, 200, 2, 0), LeaseCap::kWithin);
  EXPECT_EQ(t_.HoldingAddresses(), 2u);
}

// A snapshot copied one slot at a time while the slots change answers the
// table of the moment it began, and so do one that overlaps it and one
// that visits the slots in place and holds them for reading. Here key
// F is dropped from a copied slot and
// taken again into a slot not yet copied: a copy of the slots as they are
// would hold two leases for F, and the renewed and swept slots' new states.
TEST_F(LeaseTableTest, SnapshotInPiecesHoldsTheTableOfOneMoment) {
  t_.CreateFloatingLicense(Lease("a", "F", 100), 0);
  t_.CreateFloatingLicense(Lease("c", "G", 100), 0);
  t_.CreateFloatingLicense(Lease("d", "H", 100), 0);
  t_.CreateFloatingLicense(Lease("e", "I", 10), 0);
  // All four leases are live at time 0, including "e", which expires at 10. This list is what each
  // of the three overlapping snapshots must give, whatever happens to the slots afterwards.
  const std::vector<FloatingLicense> at_begin = t_.GetFloatingLicenses(0);
  TableSnapshot snapshot;
  ASSERT_TRUE(snapshot.Begin(t_));
  EXPECT_FALSE(snapshot.Begin(t_));  // it runs already
  std::vector<PackedLease> copied;
  // One slot is copied, so "a" in slot 0 is already out while slots 1 to 3 are still to come. The
  // changes below then hit slots on both sides of that point.
  ASSERT_TRUE(snapshot.Copy(1, 0, &copied));
  TableSnapshot other;  // overlaps it, begun after its first piece
  ASSERT_TRUE(other.Begin(t_));
  TableSnapshot held;  // visits in place and keeps every slot's moment
  ASSERT_TRUE(held.Begin(t_, /*hold=*/true));
  std::vector<FloatingLicense> visited;
  auto visit = [&visited](uint32_t, const PackedLease& r) {
    visited.push_back(r.Unpack());
  };
  ASSERT_TRUE(held.Visit(1, 0, visit));

  // Deleting "a" frees slot 0 and "x" takes it. The sweep at 50 drops "e", whose grace ended at
  // 25, so slot 3 is free for "b" with the key F. "d" is renewed in slot 2, and "y" finds no free
  // slot and becomes slot 4. The order matters: without the sweep before it, "b" would be appended
  // and no uncopied slot would hold F twice.
  EXPECT_TRUE(t_.DeleteFloatingLicense("a"));
  t_.CreateFloatingLicense(Lease("x", "X", 100), 0);  // into slot 0
  EXPECT_EQ(SweepAll(t_, 50), std::vector<std::string>{"e"});
  t_.CreateFloatingLicense(Lease("b", "F", 100), 0);  // into slot 3
  t_.UpdateFloatingLicense(Lease("d", "H", 500));
  t_.CreateFloatingLicense(Lease("y", "Y", 100), 0);  // appended: too late
  ASSERT_EQ(t_.slot(3).Id, "b");

  // Copy returns true while slots remain, so the empty body just drives it to the end one slot at
  // a time. Expiry is judged at 0, the time of at_begin, or "e" would be missing.
  while (snapshot.Copy(1, 0, &copied)) {
  }
  EXPECT_EQ(Unpacked(copied), at_begin);
  snapshot.End();
  while (held.Visit(1, 0, visit)) {
  }
  EXPECT_EQ(visited, at_begin);
  std::vector<FloatingLicense> read_back;
  // The bound of 5 takes in slot 4, which was appended after Begin. At must give null for it, or
  // "y" would show up in the result.
  for (uint32_t slot = 0; slot < 5; ++slot) {
    if (const PackedLease* r = held.At(slot, 0))
      read_back.push_back(r->Unpack());
  }
  EXPECT_EQ(read_back, at_begin);  // slot 0 visited before it changed too
  held.End();
  std::vector<PackedLease> other_copied;
  while (other.Copy(1, 0, &other_copied)) {
  }
  EXPECT_EQ(Unpacked(other_copied), at_begin);
  other.End();
  TableSnapshot later;
  ASSERT_TRUE(later.Begin(t_));
  copied.clear();
  // A limit of 100 covers all five slots, so the first call finishes the job and returns false. A
  // false result therefore does not mean that nothing was copied.
  EXPECT_FALSE(later.Copy(100, 0, &copied));
  EXPECT_EQ(Unpacked(copied), t_.GetFloatingLicenses(0));
  later.End();
}

// The rest of a record, drawn so that what a slot keeps beyond its keys
// (short and long texts, metadata) is compared too.
const std::vector<std::string> kTexts = {
    "", "x", "10.0.0.1", std::string(20, 'h'), std::string(300, 'w')};

void FillOtherFields(std::mt19937& rng, FloatingLicense* r) {
  auto pick = [&] { return kTexts[rng() % kTexts.size()]; };
  r->Ip = pick();
  r->Os = pick();
  r->OsVersion = pick();
  r->UserHash = pick();
  r->Hostname = pick();
  r->ClientVersion = pick();
  r->Metadata.clear();
  for (unsigned n = rng() % 3; n > 0; --n)
    r->Metadata.push_back({pick(), pick()});
}

// The per-address counts and both lease caps against the plain count.
void CheckAddressCounts(const LeaseSlots& fast, const LinearSlots& slow,
                        int64_t now) {
  size_t holding = 0;
  for (const std::string& ip : kTexts) {
    ASSERT_EQ(fast.HeldBy(ip), slow.HeldBy(ip)) << ip;
    holding += slow.HeldBy(ip) > 0;
    for (int64_t per_address : {0, 1, 2, 3}) {
      for (int64_t in_all : {0, 1, 3, 6}) {
        ASSERT_EQ(fast.CheckLeaseCaps(ip, now, per_address, in_all),
                  slow.Caps(ip, now, per_address, in_all))
            << ip << " " << per_address << " " << in_all;
      }
    }
  }
  ASSERT_EQ(fast.HoldingAddresses(), holding);  // none kept at zero
}

// Random operation sequences over a small alphabet of ids and fingerprints
// (empty ones included, long ones too) with a clock that moves around the
// grace boundary.
TEST(LeaseTableDifferential, IndexedTableAgreesWithLinearScan) {
  models::SetGracePeriod(15);
  const std::vector<std::string> ids = {
      "", "a", "b", "c", "d", "e", std::string(36, 'f')};
  const std::vector<std::string> fps = {"", "F", "G", std::string(64, 'H')};
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
    LeaseSlots fast;
    LinearSlots slow;
    int64_t now = 1000;
    // A snapshot copied in pieces between the other operations must give
    // the list of the moment it began.
    bool snapshot = false;
    TableSnapshot snap;
    int64_t snapshot_now = 0;
    std::vector<FloatingLicense> snapshot_want;
    std::vector<PackedLease> snapshot_got;
    for (int step = 0; step < 400; ++step) {
      now += static_cast<int64_t>(rng() % 7) - 2;  // sometimes backwards
      std::string id = pick(ids), fp = pick(fps);
      bool offline = rng() % 2;
      switch (rng() % 10) {
        case 9: {
          const size_t count = rng() % 4;
          ASSERT_EQ(Trim(fast, count), snapshot ? size_t{0} : slow.Trim(count));
          break;
        }
        case 0:
        case 1: {
          FloatingLicense r = Lease(id, fp, now + rng() % 40 - 20, offline);
          r.IsValid = rng() % 10 != 0;
          r.CreatedAt = step;
          FillOtherFields(rng, &r);
          fast.CreateFloatingLicense(r, now);
          slow.Create(r, now);
          break;
        }
        case 2: {
          FloatingLicense r = Lease(id, fp, now + rng() % 40 - 20, offline);
          r.UpdatedAt = step;
          FillOtherFields(rng, &r);
          fast.UpdateFloatingLicense(r);
          slow.Update(r);
          break;
        }
        case 3:
          ASSERT_EQ(fast.DeleteFloatingLicense(id).Found, slow.Delete(id));
          break;
        case 4:
          ASSERT_EQ(SweepAll(fast, now), slow.Sweep(now));
          break;
        case 5:
          ASSERT_EQ(fast.GetFloatingLicense(id, now),
                    slow.GetFloatingLicense(id, now));
          break;
        case 6:
          ASSERT_EQ(fast.GetFloatingLicenseByFingerprint(fp, offline, now),
                    slow.GetFloatingLicenseByFingerprint(fp, offline, now));
          break;
        case 7:
          ASSERT_EQ(fast.GetFloatingLicensesCount(now), slow.Count(now, false));
          ASSERT_EQ(fast.GetOfflineFloatingLicensesCount(now),
                    slow.Count(now, true));
          ASSERT_EQ(fast.GetFloatingLicenses(now), slow.List(now));
          CheckAddressCounts(fast, slow, now);
          break;
        case 8:
          if (!snapshot) {
            ASSERT_TRUE(snap.Begin(fast));
            snapshot = true;
            snapshot_now = now;
            snapshot_want = slow.List(now);
            snapshot_got.clear();
          } else if (!snap.Copy(rng() % 3 + 1, snapshot_now, &snapshot_got)) {
            ASSERT_EQ(Unpacked(snapshot_got), snapshot_want) << "seed " << seed;
            snap.End();
            snapshot = false;
          }
          break;
      }
    }
    if (snapshot) snap.End();
    ASSERT_EQ(fast.size(), slow.slots().size()) << "seed " << seed;
    for (size_t i = 0; i < fast.size(); ++i) {
      ASSERT_EQ(fast.slot(i), slow.slots()[i])
          << "seed " << seed << " slot " << i;
    }
  }
}

// Usage reported nowhere: the table then counts every pool.
// The same with seat pools listed: one key holds a lease in each pool, and
// the seat count (lapsed-but-unswept leases free their seat) agrees with a
// plain count of the live leases of each pool; with usage reported, so do
// the live counts of every pool, limited or not.
TEST(LeaseTableDifferential, PoolsAgreeWithLinearScan) {
  models::SetGracePeriod(15);
  const std::vector<std::string> ids = {"a", "b", "c", "d", "e", "f", "g"};
  const std::vector<std::string> fps = {"", "F", "G"};
  const std::vector<std::string> pools = {"default", "p1", "p2", "p3"};
  // Default limited, then unlimited; a pool of no seats; one of one.
  const std::vector<std::vector<models::SeatPool>> listings = {
      {{"p1", 2}, {"p2", 0}, {"default", 3}, {"p3", 1}},
      {{"p1", 3}, {"p2", 1}, {"p3", std::nullopt}},
  };
  NoTableUsage nowhere;
  for (const auto& listing : listings) {
    models::ScopedSeatPoolsForTesting listed(listing);
    for (uint32_t seed = 1; seed <= 400; ++seed) {
      std::mt19937 rng(seed);
      auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
      LeaseSlots fast;
      LinearSlots slow;
      int64_t now = 1000;
      const bool counting = seed % 2 == 0;
      if (counting) fast.SetUsage(&nowhere, now);
      for (int step = 0; step < 300; ++step) {
        now += static_cast<int64_t>(rng() % 7) - 2;
        std::string id = pick(ids), fp = pick(fps), pool = pick(pools);
        const models::PoolIndex index = models::PoolIndexOf(pool);
        bool offline = rng() % 2;
        switch (rng() % 8) {
          case 0:
          case 1: {
            FloatingLicense r = Lease(id, fp, now + rng() % 40 - 20, offline);
            r.IsValid = rng() % 10 != 0;
            r.Pool = pool;
            FillOtherFields(rng, &r);
            fast.CreateFloatingLicense(r, now);
            slow.Create(r, now);
            break;
          }
          case 2: {
            // Updates keep the pool, as renews do.
            auto live = slow.GetFloatingLicense(id, now);
            if (!live) break;
            live->ExpiresAt = now + rng() % 40 - 20;
            fast.UpdateFloatingLicense(*live);
            slow.Update(*live);
            break;
          }
          case 3:
            ASSERT_EQ(fast.DeleteFloatingLicense(id).Found, slow.Delete(id));
            break;
          case 4:
            ASSERT_EQ(SweepAll(fast, now), slow.Sweep(now));
            break;
          case 5:
            ASSERT_EQ(
                fast.GetFloatingLicenseByFingerprint(fp, offline, index, now),
                slow.GetFloatingLicenseByFingerprint(fp, offline, now, &pool));
            break;
          case 6: {
            const std::optional<int64_t> seats = models::PoolAt(index).Seats;
            ASSERT_EQ(fast.HasFreeSeat(index, now),
                      !seats || slow.Usage(pool, now).InUse < *seats)
                << "seed " << seed << " step " << step << " pool " << pool;
            break;
          }
          case 7: {
            const std::vector<PoolUsage> usage = fast.GetPoolUsage(now);
            ASSERT_EQ(usage.size(), models::PoolCount());
            for (const std::string& p : pools) {
              const PoolUsage& got = usage[models::PoolIndexOf(p)];
              const PoolUsage want = slow.Usage(p, now);
              ASSERT_EQ(got.InUse, want.InUse) << p;
              ASSERT_EQ(got.OfflineInUse, want.OfflineInUse) << p;
              if (counting) {
                ASSERT_EQ(fast.LiveIn(models::PoolIndexOf(p), now), want.InUse)
                    << "seed " << seed << " step " << step << " pool " << p;
              }
            }
            ASSERT_EQ(fast.LiveCount(now), fast.GetFloatingLicensesCount(now));
            break;
          }
        }
      }
      for (size_t i = 0; i < fast.size(); ++i) {
        ASSERT_EQ(fast.slot(i), slow.slots()[i])
            << "seed " << seed << " slot " << i;
      }
    }
  }
}

// Every look-up by id and by fingerprint (both kinds, both pools), the
// count and every slot, against the plain scan.
void CheckAllLookUps(const LeaseSlots& fast, const LinearSlots& slow,
                     int64_t now, const std::vector<std::string>& ids,
                     const std::vector<std::string>& fps,
                     const std::vector<std::string>& pools) {
  for (const std::string& id : ids) {
    ASSERT_EQ(fast.GetFloatingLicense(id, now),
              slow.GetFloatingLicense(id, now))
        << id;
  }
  for (const std::string& fp : fps) {
    for (const std::string& pool : pools) {
      for (bool offline : {false, true}) {
        ASSERT_EQ(fast.GetFloatingLicenseByFingerprint(
                      fp, offline, models::PoolIndexOf(pool), now),
                  slow.GetFloatingLicenseByFingerprint(fp, offline, now, &pool))
            << fp;
      }
    }
  }
  ASSERT_EQ(fast.GetFloatingLicensesCount(now), slow.Count(now, false));
  ASSERT_EQ(fast.size(), slow.slots().size());
  for (size_t i = 0; i < fast.size(); ++i) {
    ASSERT_EQ(fast.slot(i), slow.slots()[i]) << "slot " << i;
  }
}

// A table that shrank gives back its indexes' room a piece at a time while
// takes, renews, drops, sweeps and cuts go on between the pieces: every
// answer agrees with the plain scan throughout, and indexes and the expiry
// tree do get replaced by smaller ones.
TEST(LeaseTableDifferential, ShrinkingIndexesAgreeWithLinearScan) {
  models::SetGracePeriod(15);
  models::ScopedSeatPoolsForTesting listed({{"p1", std::nullopt}});
  const std::vector<std::string> pools = {"default", "p1"};
  constexpr int kFill = 3000;
  std::vector<std::string> ids = {"", "x"};
  std::vector<std::string> fps = {"", "F"};
  for (int i = 0; i < kFill; ++i) {
    ids.push_back("id" + std::to_string(i));
    if (i < kFill / 2) fps.push_back("fp" + std::to_string(i));
  }
  size_t replaced = 0;
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
    auto lease = [&](std::string id, int64_t expires) {
      FloatingLicense r = Lease(std::move(id), pick(fps), expires, rng() % 2);
      r.Pool = pick(pools);
      FillOtherFields(rng, &r);
      return r;
    };
    LeaseSlots fast;
    LinearSlots slow;
    int64_t now = 1000;
    // Nine in ten lapse: the survivors first, or every tenth.
    for (int i = 0; i < kFill; ++i) {
      const bool survives = seed % 2 ? i < kFill / 10 : i % 10 == 0;
      FloatingLicense r = lease(ids[2 + i], survives ? now + 100'000 : now);
      fast.CreateFloatingLicense(r, now);
      slow.Create(r, now);
    }
    now += 100;
    ASSERT_EQ(SweepAll(fast, now), slow.Sweep(now));
    // A piece may stop early on its time.
    size_t cut = 0;
    for (size_t piece = 1; piece > 0; cut += piece) piece = Trim(fast, kFill);
    ASSERT_EQ(cut, slow.Trim(kFill));
    bool shrinking = true;
    for (int step = 0; step < 1500; ++step) {
      now += rng() % 3;
      const std::string id = pick(ids);
      switch (rng() % 9) {
        case 0: {
          FloatingLicense r = lease(id, now + rng() % 40 - 20);
          r.IsValid = rng() % 10 != 0;
          fast.CreateFloatingLicense(r, now);
          slow.Create(r, now);
          break;
        }
        case 1: {
          auto live = slow.GetFloatingLicense(id, now);
          if (!live) break;
          live->ExpiresAt = now + rng() % 40;
          fast.UpdateFloatingLicense(*live);
          slow.Update(*live);
          break;
        }
        case 2:
          ASSERT_EQ(fast.DeleteFloatingLicense(id).Found, slow.Delete(id));
          break;
        case 3:
          if (rng() % 8 == 0) {
            ASSERT_EQ(SweepAll(fast, now), slow.Sweep(now));
          }
          break;
        case 4: {
          const size_t count = rng() % 4;
          ASSERT_EQ(Trim(fast, count), slow.Trim(count));
          break;
        }
        case 5:
          ASSERT_EQ(fast.GetFloatingLicense(id, now),
                    slow.GetFloatingLicense(id, now));
          break;
        default:
          if (!shrinking) {
            shrinking = rng() % 16 == 0;  // a later sweep's turn
            break;
          }
          shrinking =
              ShrinkOnce(fast, rng() % 64 + 1, &replaced) != ShrinkStep::kDone;
          break;
      }
    }
    while (ShrinkOnce(fast, 64, &replaced) != ShrinkStep::kDone) {
    }
    CheckAllLookUps(fast, slow, now, ids, fps, pools);
    if (::testing::Test::HasFatalFailure()) FAIL() << "seed " << seed;
  }
  EXPECT_GE(replaced, 8u);
}

// The default pool is not in the listing, yet it has its own entry and counter. Denials are kept
// apart from leases: the table holds none here.
TEST(LeaseTablePools, RefusalsAreCountedPerPool) {
  models::ScopedSeatPoolsForTesting listed({{"p1", 1}});
  LeaseSlots t;
  t.CountDenied(models::PoolIndexOf("p1"));
  t.CountDenied(models::PoolIndexOf("p1"));
  t.CountDenied(models::kDefaultPool);
  const std::vector<PoolUsage> usage = t.GetPoolUsage(0);
  EXPECT_EQ(usage[models::PoolIndexOf("p1")].Denied, 2);
  EXPECT_EQ(usage[models::kDefaultPool].Denied, 1);
}

// Each change answers the number its recorder gave it, and an operation
// that changed nothing answers none: what an answer waits for comes back
// with the operation's own result.
TEST_F(LeaseTableTest, ChangesAnswerTheNumberTheirRecorderGave) {
  struct Numbering : TableChanges {
    ChangeNumber Stored(const PackedLease*, const PackedLease&) override {
      return ++last;
    }
    ChangeNumber Dropped(std::string_view) override { return ++last; }
    void Swept(std::string_view) override { ++last; }
    ChangeNumber last = 100;
  } numbering;
  EXPECT_EQ(t_.CreateFloatingLicense(Lease("a", "F", 100), 0), 0u);  // none
  t_.SetChanges(&numbering);
  EXPECT_EQ(t_.CreateFloatingLicense(Lease("b", "G", 100), 0), 101u);
  EXPECT_EQ(t_.UpdateFloatingLicense(Lease("a", "F", 200), 0), 102u);
  EXPECT_EQ(t_.UpdateFloatingLicense(Lease("x", "X", 200), 0), 0u);
  FloatingLicense swept;
  EXPECT_EQ(t_.SweepNext(0, 150, &swept), 1u);  // b lapsed: 103
  const DropResult dropped = t_.DeleteFloatingLicense("a", 0, false);
  EXPECT_TRUE(dropped.Found);
  EXPECT_EQ(dropped.Change, 104u);
  const DropResult missing = t_.DeleteFloatingLicense("x", 0, false);
  EXPECT_FALSE(missing.Found);
  EXPECT_EQ(missing.Change, 0u);
  t_.SetChanges(nullptr);
}

TEST(LeaseTableLocked, SweepTellsEachLapseOnce) {
  struct Recorder : TableLapses {
    void Lapsed(const FloatingLicense& lease, models::PoolIndex pool) override {
      told.emplace_back(lease.Id, pool);
    }
    std::vector<std::pair<std::string, models::PoolIndex>> told;
  } lapses;
  models::SetGracePeriod(15);
  clock::SetForTesting(1000);
  LeaseTable table;
  table.CreateFloatingLicense(Lease("a", "F", 2000));
  table.CreateFloatingLicense(Lease("b", "G", 5000));
  clock::SetForTesting(3000);
  table.DeleteZombieLicenses(&lapses);
  table.DeleteZombieLicenses(&lapses);
  table.DeleteZombieLicenses();  // told to no one
  clock::ResetForTesting();
  EXPECT_EQ(lapses.told,
            (std::vector<std::pair<std::string, models::PoolIndex>>{
                {"a", models::kDefaultPool}}));
}

}  // namespace
}  // namespace corvane::repository

namespace corvane::repository {
namespace {

// The restore's fill against one create after another on the same leases
// (repeated ids and fingerprints, both kinds, listed pools): the same slots,
// the same answers to every look-up, and still after further changes, which
// go through the indexes that the fill built.
TEST(LeaseTableFill, FillRestoredMakesTheTableOfOneCreateAfterAnother) {
  models::SetGracePeriod(15);
  models::ScopedSeatPoolsForTesting listed(
      {{"p1", 2}, {"p2", std::nullopt}, {"default", 5}});
  const std::vector<std::string> ids = {"", "a", "b", "c",
                                        std::string(36, 'f')};
  const std::vector<std::string> fps = {"", "F", "G", std::string(64, 'H')};
  const std::vector<std::string> pools = {"p1", "p2", "default", "other"};
  const int64_t now = 1000;
  for (uint32_t seed = 1; seed <= 100; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
    std::vector<PackedLease> leases;
    for (unsigned n = rng() % 40; n > 0; --n) {
      FloatingLicense r =
          Lease(pick(ids), pick(fps), now + rng() % 100, rng() % 2 == 0);
      r.Pool = pick(pools);
      FillOtherFields(rng, &r);
      leases.push_back(PackedLease(r));
    }
    LeaseSlots filled;
    LeaseSlots created;
    std::vector<PackedLease> copies = leases;
    ASSERT_TRUE(filled.FillRestored(copies, now));
    EXPECT_TRUE(copies.empty());
    for (const PackedLease& r : leases) created.CreateFloatingLicense(r, now);
    auto same = [&](int64_t at) {
      ASSERT_EQ(filled.size(), created.size()) << "seed " << seed;
      for (size_t i = 0; i < filled.size(); ++i) {
        ASSERT_EQ(filled.slot(i), created.slot(i)) << "seed " << seed;
      }
      for (const std::string& id : ids) {
        ASSERT_EQ(filled.GetFloatingLicense(id, at),
                  created.GetFloatingLicense(id, at));
      }
      for (const std::string& pool : pools) {
        const models::PoolIndex index = models::PoolIndexOf(pool);
        ASSERT_EQ(filled.HasFreeSeat(index, at),
                  created.HasFreeSeat(index, at));
        for (const std::string& fp : fps) {
          for (bool offline : {false, true}) {
            ASSERT_EQ(
                filled.GetFloatingLicenseByFingerprint(fp, offline, index, at),
                created.GetFloatingLicenseByFingerprint(fp, offline, index,
                                                        at));
          }
        }
      }
      ASSERT_EQ(filled.GetFloatingLicensesCount(at),
                created.GetFloatingLicensesCount(at));
      for (const std::string& ip : kTexts) {
        ASSERT_EQ(filled.HeldBy(ip), created.HeldBy(ip)) << ip;
      }
    };
    same(now);
    for (int step = 0; step < 60; ++step) {
      const std::string id = pick(ids);
      if (rng() % 2 == 0) {
        ASSERT_EQ(filled.DeleteFloatingLicense(id, now, false).Found,
                  created.DeleteFloatingLicense(id, now, false).Found);
      } else {
        FloatingLicense r = Lease(id, pick(fps), now + 50, false);
        r.Pool = pick(pools);
        filled.CreateFloatingLicense(r, now);
        created.CreateFloatingLicense(r, now);
      }
    }
    same(now + 60);
  }
}

TEST(LeaseTableFill, OnlyAnEmptyTableOfLiveLeasesIsFilled) {
  models::SetGracePeriod(15);
  const int64_t now = 1000;
  std::vector<PackedLease> leases = {
      PackedLease(Lease("a", "F", now + 10, false)),
      PackedLease(Lease("b", "G", now - 16, false))};  // lapsed
  LeaseSlots slots;
  // A refusal is all or nothing: the live lease "a" is not placed either, and the caller keeps
  // both records.
  EXPECT_FALSE(slots.FillRestored(leases, now));
  EXPECT_EQ(leases.size(), 2u);
  EXPECT_EQ(slots.size(), 0u);
  // With the lapsed lease gone, the next refusal can come only from the table already holding "c".
  leases.pop_back();
  slots.CreateFloatingLicense(Lease("c", "H", now + 10, false), now);
  EXPECT_FALSE(slots.FillRestored(leases, now));  // not empty
  EXPECT_EQ(leases.size(), 1u);
  EXPECT_EQ(slots.size(), 1u);
}

}  // namespace
}  // namespace corvane::repository
