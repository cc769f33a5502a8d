// Pool rules over a real lease table with a fixed clock: each rule's
// refusal and reason, the reservation formula, refreshes and renews never
// refused, validity cutting expiries; and a differential run against a
// plain model that counts every rule by scanning all leases.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "common/clock.h"
#include "models/seat_pool.h"
#include "services/config/config_yaml.h"
#include "services/config/configuration.h"
#include "services/floating_license/floating_license.h"
#include "services/policy/policy.h"

namespace corvane::floating_license::policy_rules_test {
namespace {

using policy::Reason;
using request_models::FloatingLicense;

constexpr int64_t kT0 = 1'767'225'600;  // 2026-01-01

// Policy, seat pools, grace period, clock and configuration are state shared by the whole process,
// so the fixture sets them here and TearDown puts back or clears what would leak into the next
// test. The grace period of 15 is set again for each test and is part of the timing sums below.
class PolicyRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = config::Config();
    models::SetGracePeriod(15);
    clock::SetForTesting(kT0);
  }
  void TearDown() override {
    policy::SetCurrentPolicy(nullptr);
    models::SetSeatPools({});
    clock::ResetForTesting();
    config::MutableConfig() = saved_;
  }

  // Sets the configuration of `yaml` (pools, groups) as a start would.
  void Load(const std::string& yaml) {
    // Starting from the saved configuration rather than the current one keeps a second Load in the
    // same test from inheriting the pools and groups of the first.
    config::Configuration c = saved_;
    c.Server.LeaseDuration = 60;
    c.Server.MaxOfflineLeaseDuration = 3600;
    c.Seats.PoolKey = "product";
    auto decoded = config::DecodeConfigText(yaml, c);
    // A fatal assertion only returns from Load, so the test body goes on after bad YAML, with the
    // earlier configuration, pools and policy still in place.
    ASSERT_TRUE(decoded) << decoded.error().text;
    config::MutableConfig() = c;
    std::vector<models::SeatPool> pools;
    for (const config::SeatPool& p : c.Seats.Pools) {
      pools.push_back({p.Name, p.Seats});
    }
    // Rules are looked up by pool index, so the pools and the compiled policy are replaced
    // together from the same configuration.
    models::SetSeatPools(pools);
    policy::SetCurrentPolicy(policy::Policy::Compile(c));
  }

  static FloatingLicense Take(const std::string& pool, const std::string& host,
                              const std::string& user = "",
                              bool offline = false) {
    FloatingLicense r;
    r.Hostname = host;
    r.UserHash = user;
    r.Metadata = {{"product", pool}};
    if (offline) {
      r.Offline = true;
      // Offline takes are told apart by fingerprint, not by address and host name, so each host
      // gets its own here. The 600 seconds stay under the 3600 that Load sets as the server's
      // maximum.
      r.Fingerprint = "fp-" + host;
      r.LeaseDuration = 600;
    }
    return r;
  }

  // "ok", "refresh" or the reason's name (and ":group").
  std::string Outcome(const FloatingLicense& r, const std::string& ip) {
    TakeResult t = CreateFloatingLicense(*table_, r, ip);
    // A refresh also carries a lease, so the lease is tested first and the flag only picks the
    // word. Without a lease the result is a refusal, and one that gives no reason reads as "full".
    if (t.Lease) return t.Refreshed ? "refresh" : "ok";
    std::string out(policy::ReasonName(t.Denied.value_or(Reason::kFull)));
    if (!t.DeniedGroup.empty()) out += ":" + t.DeniedGroup;
    return out;
  }

  config::Configuration saved_;
  // Held by pointer so that a test can swap in another table, as the restore test and each round
  // of the model test do.
  std::unique_ptr<repository::LeaseTable> table_ =
      std::make_unique<repository::LeaseTable>();
};

constexpr const char* kGroups = R"(
policy:
  groups:
    - {name: design, addresses: [10.1.0.0/16]}
    - {name: contractors, addresses: [10.50.0.0/16], hosts: ["*-ext"]}
    - {name: lab, hosts: ["lab-*"]}
)";

TEST_F(PolicyRulesTest, EachRuleRefusesWithItsReasonInOrder) {
  Load(std::string(kGroups) + R"(
seats:
  pools:
    - name: cad
      seats: 4
      include: [design, contractors]
      exclude: [lab]
      reserve: [{group: design, seats: 2}]
      max: [{group: contractors, seats: 1}]
      maxPerUser: 1
      offline: {seats: 1}
    - {name: plain, seats: 1}
)");
  // The steps share one table and run in order, so each outcome depends on the leases taken before
  // it. Moving or adding a step changes the counts of the later ones.
  struct Step {
    const char* pool;
    const char* host;
    const char* user;
    bool offline;
    const char* ip;
    const char* outcome;
  } steps[] = {
      // exclude wins over include; outside include is refused too.
      {"cad", "lab-ext", "", false, "10.1.0.1", "excluded:lab"},
      {"cad", "pc", "", false, "192.168.0.1", "not_included"},
      {"cad", "c1-ext", "u1", false, "10.50.0.1", "ok"},
      {"cad", "c2-ext", "u2", false, "10.50.0.2", "max:contractors"},
      // The client's own live lease refreshes although the group is full.
      {"cad", "c1-ext", "u1", false, "10.50.0.1", "refresh"},
      {"cad", "d1", "u1", false, "10.1.0.1", "per_user"},
      {"cad", "d1", "", true, "10.1.0.1", "ok"},
      {"cad", "d2", "", true, "10.1.0.2", "offline"},
      // Two in use (one design lease in the reservation): 2 + 1 unfilled.
      {"cad", "d3", "", false, "10.1.0.3", "ok"},
      // Reservation filled; a design member takes the last free seat.
      {"cad", "d4", "", false, "10.1.0.4", "ok"},
      {"cad", "d5", "", false, "10.1.0.5", "full"},
      {"plain", "lab-1", "", false, "10.1.0.1", "ok"},
      {"plain", "lab-2", "", false, "10.1.0.2", "full"},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(Outcome(Take(s.pool, s.host, s.user, s.offline), s.ip), s.outcome)
        << s.host;
  }
}

TEST_F(PolicyRulesTest, FreeSeatsStayForTheReservationsUntilFilled) {
  Load(std::string(kGroups) + R"(
seats:
  pools:
    - name: cad
      seats: 4
      reserve: [{group: design, seats: 1}, {group: lab, seats: 1}]
)");
  // Others take while inUse + unfilled < seats: two seats.
  EXPECT_EQ(Outcome(Take("cad", "o1"), "192.168.0.1"), "ok");
  // Neither reservation has a lease yet, so two seats are held back: o1 sees 0 + 2 < 4 and o2 sees
  // 1 + 2 < 4, while o3 sees 2 + 2 = 4 and is refused.
  EXPECT_EQ(Outcome(Take("cad", "o2"), "192.168.0.2"), "ok");
  EXPECT_EQ(Outcome(Take("cad", "o3"), "192.168.0.3"), "reserved");
  // A member of both counts towards the first with room.
  EXPECT_EQ(Outcome(Take("cad", "lab-1"), "10.1.0.1"), "ok");
  // lab-1 went to the design reservation, listed first, so the lab seat is still unfilled: 3 in
  // use + 1 = 4 keeps o3 out. lab-2 then takes that seat as a lab member and the pool is full.
  EXPECT_EQ(Outcome(Take("cad", "o3"), "192.168.0.3"), "reserved");
  EXPECT_EQ(Outcome(Take("cad", "lab-2"), "192.168.0.4"), "ok");
  EXPECT_EQ(Outcome(Take("cad", "lab-3"), "192.168.0.5"), "full");
  // Once the others' leases lapse, their seats come free again.
  clock::SetForTesting(kT0 + 100);
  // At kT0 + 100 the 60 second leases are past their 15 seconds of grace, those in the
  // reservations too. The pool is back at 0 in use and 2 unfilled, which again lets two others in.
  EXPECT_EQ(Outcome(Take("cad", "o4"), "192.168.0.6"), "ok");
  EXPECT_EQ(Outcome(Take("cad", "o5"), "192.168.0.7"), "ok");
}

TEST_F(PolicyRulesTest, ValidityRefusesOutsideAndCutsExpiries) {
  // kT0 is midnight UTC, so the pool is valid from kT0 + 60 to kT0 + 150.
  Load(R"(
seats:
  pools:
    - {name: cad, seats: 5, validFrom: 2026-01-01T00:01:00Z,
       validUntil: 2026-01-01T00:02:30Z}
)");
  EXPECT_EQ(Outcome(Take("cad", "a"), "10.0.0.1"), "not_valid");
  clock::SetForTesting(kT0 + 60);
  TakeResult t = CreateFloatingLicense(*table_, Take("cad", "a"), "10.0.0.1");
  ASSERT_TRUE(t.Lease);
  // The full 60 seconds fit before the end, so nothing is cut yet. The renew at kT0 + 120 would
  // reach kT0 + 180 and is cut to kT0 + 150.
  EXPECT_EQ(t.Lease->ExpiresAt, kT0 + 120);
  clock::SetForTesting(kT0 + 120);
  RenewResult r =
      RenewFloatingLicense(*table_, t.Lease->Id, Take("cad", "a"), "10.0.0.1");
  ASSERT_TRUE(r.Lease);  // a renew is never refused, only cut to the end
  EXPECT_EQ(r.Lease->ExpiresAt, kT0 + 150);
  clock::SetForTesting(kT0 + 150);
  // The end itself is already outside the validity. The take comes from a new host, because host a
  // still has a live lease and would refresh it instead of meeting the rule.
  EXPECT_EQ(Outcome(Take("cad", "b"), "10.0.0.2"), "not_valid");
}

// A restart restores leases without marks; counting them again gives the
// counts the takes made, so the rules hold across it.
TEST_F(PolicyRulesTest, RestoredLeasesCountInTheRulesAgain) {
  Load(std::string(kGroups) + R"(
seats:
  pools:
    - name: cad
      seats: 5
      reserve: [{group: design, seats: 2}]
      max: [{group: contractors, seats: 1}]
      maxPerUser: 2
)");
  EXPECT_EQ(Outcome(Take("cad", "d1", "u1"), "10.1.0.1"), "ok");
  EXPECT_EQ(Outcome(Take("cad", "c1-ext", "u1"), "10.50.0.1"), "ok");
  EXPECT_EQ(Outcome(Take("cad", "o1"), "192.168.0.1"), "ok");
  auto restored = std::make_unique<repository::LeaseTable>();
  // Copying the leases one by one into an empty table stands in for the restart. The rule counts
  // have to be rebuilt before the first take, or the limits would start from zero.
  for (const models::FloatingLicense& l : table_->GetFloatingLicenses()) {
    restored->CreateFloatingLicense(l);
  }
  CountRestoredInRules(*restored);
  table_ = std::move(restored);
  const models::PoolIndex cad = models::PoolIndexOf("cad");
  table_->WithLock([&](repository::LeaseSlots& slots) {
    // Index 0 is the first entry of the pool's reserve and max lists: d1 fills one design seat and
    // c1-ext is the one contractor. Both leases belong to u1, hence the count of 2.
    EXPECT_EQ(slots.ReservedLive(cad, 0, kT0), 1);
    EXPECT_EQ(slots.MaximumLive(cad, 0, kT0), 1);
    EXPECT_EQ(slots.UserLive(cad, "u1", kT0), 2);
  });
  EXPECT_EQ(Outcome(Take("cad", "c2-ext"), "10.50.0.2"), "max:contractors");
  EXPECT_EQ(Outcome(Take("cad", "d2", "u1"), "10.1.0.2"), "per_user");
  // Shows that the reservation was counted again: 3 in use + 1 unfilled is below 5, whereas with
  // d1 forgotten it would be 3 + 2 and a refusal. With o2 in, o3 meets 4 + 1 = 5.
  EXPECT_EQ(Outcome(Take("cad", "o2"), "192.168.0.2"), "ok");
  EXPECT_EQ(Outcome(Take("cad", "o3"), "192.168.0.3"), "reserved");
}

TEST_F(PolicyRulesTest, OfflineMaxLeaseDurationReplacesTheServers) {
  Load(R"(
seats:
  pools:
    - {name: cad, seats: 5, offline: {maxLeaseDuration: 604800}}
    - {name: plain, seats: 5}
)");
  // cad has its own limit, which replaces the server's even though it is larger. plain sets none
  // and falls back to the 3600 from Load.
  EXPECT_EQ(MaxOfflineLeaseDurationOf(Take("cad", "a", "", true)), 604800);
  EXPECT_EQ(MaxOfflineLeaseDurationOf(Take("plain", "a", "", true)), 3600);
}

// 64 clients in two groups race for a pool with a reservation and a
// maximum, taking and dropping: under the table lock the rules always hold,
// and the refusals counted by reason equal those the clients were given.
TEST_F(PolicyRulesTest, RacingClientsNeverPassTheRules) {
  Load(R"(
policy:
  groups:
    - {name: a, hosts: ["a-*"]}
    - {name: b, hosts: ["b-*"]}
seats:
  pools:
    - name: cad
      seats: 10
      reserve: [{group: a, seats: 4}]
      max: [{group: b, seats: 3}]
)");
  const models::PoolIndex cad = models::PoolIndexOf("cad");
  std::atomic<bool> stop{false};
  std::atomic<int> broken{0};
  // Refusals as the clients saw them, indexed by the value of the reason, to be compared with the
  // table's own counters at the end.
  std::array<std::atomic<int64_t>, policy::kReasons> seen{};
  // Checks by scanning the slots under the lock, apart from the counts.
  std::thread checker([&] {
    while (!stop.load()) {
      table_->WithLock([&](repository::LeaseSlots& slots) {
        // cad is the only pool the clients name, so the scan needs no filter by pool. The clock
        // stands still at kT0, so leases end only by being dropped.
        int64_t live = 0, b = 0;
        for (size_t i = 0; i < slots.size(); ++i) {
          const repository::PackedLease& r = slots.packed(i);
          if (!r.Live(kT0)) continue;
          ++live;
          b += r.Hostname().substr(0, 2) == "b-";
        }
        // The reserved seats not yet filled are never taken by others.
        const int64_t reserved = slots.ReservedLive(cad, 0, kT0);
        // With 10 seats, 7 leases outside the reservation and 3 in it give 10 + 1 = 11, a broken
        // rule, while 6 and 4 give exactly 10. The last test compares the table's running count
        // for the maximum with the scan.
        if (live + (4 - reserved) > 10 || b > 3 || reserved > 4 ||
            slots.MaximumLive(cad, 0, kT0) != b) {
          ++broken;
        }
      });
    }
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < 64; ++c) {
    clients.emplace_back([&, c] {
      // Even numbers join group a and odd ones group b, 32 clients each, so b has far more clients
      // than its 3 seats. Host and address stay the same, so a client that still holds a lease
      // refreshes it.
      const std::string host =
          std::string(c % 2 ? "b-" : "a-") + std::to_string(c);
      const std::string ip = "10.0." + std::to_string(c) + ".1";
      for (int i = 0; i < 200; ++i) {
        TakeResult t = CreateFloatingLicense(*table_, Take("cad", host), ip);
        if (!t.Lease) {
          ++seen[static_cast<size_t>(t.Denied.value_or(Reason::kFull))];
          continue;
        }
        // Every third round keeps the lease, so the next take is a refresh and the one drop ends
        // it. This mixes new leases, refreshes and drops in the race.
        if (i % 3 != 0) table_->DeleteFloatingLicense(t.Lease->Id);
      }
    });
  }
  // The clients are joined before the checker is told to stop, so it can watch for the whole race.
  // The counters are read only after both have ended.
  for (std::thread& t : clients) t.join();
  stop = true;
  checker.join();
  EXPECT_EQ(broken.load(), 0);
  const repository::PoolUsage usage =
      table_->WithLock([&](repository::LeaseSlots& slots) {
        return slots.GetPoolUsage(kT0)[cad];
      });
  int64_t refused = 0;
  for (size_t r = 0; r < policy::kReasons; ++r) {
    EXPECT_EQ(usage.DeniedByReason[r], seen[r].load()) << r;
    refused += seen[r].load();
  }
  EXPECT_EQ(usage.Denied, refused);
  // Guards against a run that passes without ever reaching the maximum.
  EXPECT_GT(seen[static_cast<size_t>(Reason::kMax)].load(), 0);
}

// The plain model: every lease with what its take fixed (groups, the
// reservation it holds), every count a scan over all of them.
struct ModelLease {
  std::string pool, key, user;
  bool offline;
  int64_t expires_at;
  policy::GroupSet groups;
  // Index into the pool's reserve list, or -1 for a lease that took an ordinary free seat. It
  // stays as the take set it, even if an earlier reservation gets room later.
  int reservation;
};

struct Model {
  const policy::Policy* policy;
  std::vector<ModelLease> leases;

  bool Live(const ModelLease& l, int64_t now) const {
    // Inclusive at the end of the grace period: with 15 seconds of grace a lease expiring at 60 is
    // live at 75 and gone at 76. Lapsed leases stay in the vector and are merely not counted.
    return l.expires_at >= now - models::GracePeriod();
  }
  int64_t Count(int64_t now, const std::function<bool(const ModelLease&)>& f) {
    int64_t n = 0;
    for (const ModelLease& l : leases) n += Live(l, now) && f(l);
    return n;
  }
  // The same answer as the server: "ok", "refresh" or the reason.
  std::string Take(const FloatingLicense& r, const std::string& ip,
                   int64_t now) {
    const std::string pool = r.Metadata[0].Value;
    const std::string key = r.Offline ? r.Fingerprint : ip + "|" + r.Hostname;
    // The search for the client's own lease comes before every rule, which is why a refresh is not
    // refused. The pool is part of the match, so one client can hold a lease in each pool.
    for (ModelLease& l : leases) {
      if (Live(l, now) && l.pool == pool && l.key == key &&
          l.offline == r.Offline) {
        l.expires_at = now + 60;
        return "refresh";
      }
    }
    const models::PoolIndex index = models::PoolIndexOf(pool);
    const policy::PoolRules& rules = *policy->RulesOf(index);
    policy::GroupSet g =
        policy->Membership({ip, r.Hostname, r.UserHash, &r.Metadata});
    auto in_pool = [&](const ModelLease& l) { return l.pool == pool; };
    for (uint32_t e : rules.exclude) {
      if (g.Has(e)) return "excluded";
    }
    // An empty include list admits everyone; otherwise membership of one listed group is enough.
    bool included = rules.include.empty();
    for (uint32_t i : rules.include) included |= g.Has(i);
    if (!included) return "not_included";
    // A lease counts towards the maximum of each group it was in when taken. A maximum of 0 seats
    // refuses every new lease for members of that group, since the count is at least 0.
    for (const policy::GroupRule& m : rules.max) {
      if (g.Has(m.group) && Count(now, [&](const ModelLease& l) {
                              return in_pool(l) && l.groups.Has(m.group);
                            }) >= m.seats) {
        return "max";
      }
    }
    if (rules.max_per_user > 0 && !r.UserHash.empty() &&
        Count(now, [&](const ModelLease& l) {
          return in_pool(l) && l.user == r.UserHash;
        }) >= rules.max_per_user) {
      return "per_user";
    }
    // An unset offline limit means no limit, while a limit of 0 refuses every new offline lease,
    // so the two must not be merged.
    if (r.Offline && rules.offline_seats &&
        Count(now, [&](const ModelLease& l) {
          return in_pool(l) && l.offline;
        }) >= *rules.offline_seats) {
      return "offline";
    }
    const int64_t in_use = Count(now, in_pool);
    // Checked before the reservations, so a pool with no free seat answers "full" to members and
    // others alike.
    if (in_use >= *models::PoolAt(index).Seats) return "full";
    int reservation = -1;
    int64_t unfilled = 0;
    for (size_t i = 0; i < rules.reserve.size(); ++i) {
      const int64_t room =
          rules.reserve[i].seats - Count(now, [&](const ModelLease& l) {
            return in_pool(l) && l.reservation == static_cast<int>(i);
          });
      // A filled reservation adds nothing to the seats held back, and its members move on to the
      // next entry that names one of their groups, or else compete for the free seats.
      if (room <= 0) continue;
      if (reservation < 0 && g.Has(rules.reserve[i].group)) {
        reservation = static_cast<int>(i);
        // The sum is incomplete from here on, which does no harm: it is used only when no
        // reservation was found.
        break;
      }
      unfilled += room;
    }
    // With 4 seats, 3 in use and 1 reserved seat unfilled, 3 + 1 reaches 4 and the last free seat
    // is kept for the group.
    if (reservation < 0 && in_use + unfilled >= *models::PoolAt(index).Seats) {
      return "reserved";
    }
    const int64_t duration = r.Offline ? r.LeaseDuration : 60;
    leases.push_back({pool, key, r.UserHash, r.Offline, now + duration,
                      std::move(g), reservation});
    return "ok";
  }
};

// Every count the table keeps for the rules equals the model's scan.
void ExpectCountsAgree(Model& model, int64_t now, repository::LeaseTable& t) {
  t.WithLock([&](repository::LeaseSlots& slots) {
    for (int p = 0; p < 3; ++p) {
      const std::string pool = "p" + std::to_string(p);
      const models::PoolIndex index = models::PoolIndexOf(pool);
      const policy::PoolRules& rules = *model.policy->RulesOf(index);
      auto in_pool = [&](const ModelLease& l) { return l.pool == pool; };
      for (size_t i = 0; i < rules.max.size(); ++i) {
        EXPECT_EQ(slots.MaximumLive(index, i, now),
                  model.Count(now, [&](const ModelLease& l) {
                    return in_pool(l) && l.groups.Has(rules.max[i].group);
                  }));
      }
      for (size_t i = 0; i < rules.reserve.size(); ++i) {
        EXPECT_EQ(slots.ReservedLive(index, i, now),
                  model.Count(now, [&](const ModelLease& l) {
                    return in_pool(l) && l.reservation == static_cast<int>(i);
                  }));
      }
      for (int u = 0; u < 5; ++u) {
        const std::string user = "u" + std::to_string(u);
        // User counts are compared only for pools that limit them.
        if (rules.max_per_user == 0) break;
        EXPECT_EQ(slots.UserLive(index, user, now),
                  model.Count(now, [&](const ModelLease& l) {
                    return in_pool(l) && l.user == user;
                  }));
      }
    }
  });
}

TEST_F(PolicyRulesTest, AgreesWithAPlainScanningModel) {
  // The fixed seed makes a failure repeat in the same build. The order in which the draws inside
  // one expression run is up to the compiler, so another build may see other rules and takes.
  std::mt19937 rng(20270104);
  std::map<std::string, int> seen;  // the run must reach most outcomes
  auto pick = [&rng](int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(rng);
  };
  for (int round = 0; round < 6; ++round) {
    // Random groups over a few addresses, hosts and users; random rules
    // on three pools.
    std::string yaml = "policy:\n  groups:\n";
    for (int g = 0; g < 4; ++g) {
      yaml += "    - {name: g" + std::to_string(g) + ", addresses: [10.0." +
              std::to_string(pick(3)) + ".0/24], hosts: [h" +
              std::to_string(pick(4)) + "*], users: [u" +
              std::to_string(pick(4)) + "]}\n";
    }
    yaml += "seats:\n  pools:\n";
    for (int p = 0; p < 3; ++p) {
      // At least 3 seats, because the two reservations below ask for up to 2 + 1 and so can never
      // exceed the pool. Both may name the same group, which then fills them one after the other.
      const int seats = 3 + pick(6);
      yaml += "    - {name: p" + std::to_string(p) +
              ", seats: " + std::to_string(seats);
      if (pick(3) == 0) yaml += ", exclude: [g" + std::to_string(pick(4)) + "]";
      if (pick(3) == 0) yaml += ", include: [g" + std::to_string(pick(4)) + "]";
      yaml += ", reserve: [{group: g" + std::to_string(pick(4)) +
              ", seats: " + std::to_string(pick(3)) + "}, {group: g" +
              std::to_string(pick(4)) + ", seats: 1}]";
      yaml += ", max: [{group: g" + std::to_string(pick(4)) +
              ", seats: " + std::to_string(pick(4)) + "}]";
      if (pick(2) == 0) yaml += ", maxPerUser: " + std::to_string(1 + pick(2));
      if (pick(2) == 0)
        yaml += ", offline: {seats: " + std::to_string(pick(3)) + "}";
      yaml += "}\n";
    }
    table_ = std::make_unique<repository::LeaseTable>();
    Load(yaml);
    // Built after Load, because it keeps a pointer to the policy that Load has just made current.
    // Both the model and the table start the round without leases.
    Model model{policy::CurrentPolicy(), {}};
    int64_t now = kT0;
    for (int step = 0; step < 400; ++step) {
      // Steps of 0 to 3 seconds add up to about 600 over a round, so leases of 60 seconds and 15
      // of grace lapse many times.
      now += pick(4);
      clock::SetForTesting(now);
      if (step % 50 == 49) table_->DeleteZombieLicenses();  // counts follow
      // Hosts go up to h5 and users to u4, beyond the h0 to h3 and u0 to u3 the groups can name,
      // so some clients match no host or user entry.
      FloatingLicense r =
          Take("p" + std::to_string(pick(3)), "h" + std::to_string(pick(6)),
               pick(5) == 0 ? "" : "u" + std::to_string(pick(5)), pick(4) == 0);
      if (r.Offline) r.LeaseDuration = 20 + pick(60);
      const std::string ip =
          "10.0." + std::to_string(pick(3)) + "." + std::to_string(pick(3));
      const std::string want = model.Take(r, ip, now);
      std::string got = Outcome(r, ip);
      // The model gives the reason alone, so a group after the colon is cut off. Without a colon
      // the whole text is kept.
      got = got.substr(0, got.find(':'));
      ASSERT_EQ(got, want) << "round " << round << " step " << step << "\n"
                           << yaml;
      ++seen[got];
      ExpectCountsAgree(model, now, *table_);
      // The count checks do not stop the test themselves, and after a first difference the later
      // steps would only repeat it.
      if (HasFailure()) return;
    }
  }
  // "not_valid" is left out because the generated pools have no validity dates.
  for (const char* outcome :
       {"ok", "refresh", "full", "reserved", "max", "per_user", "offline",
        "excluded", "not_included"}) {
    EXPECT_GT(seen[outcome], 0) << outcome;
  }
}

}  // namespace
}  // namespace corvane::floating_license::policy_rules_test
