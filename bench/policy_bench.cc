// One take's group membership under a large policy: 100 groups, each with a
// few host globs, address prefixes (IPv4 and IPv6) and users, and a
// metadata entry; takes that match some groups and takes that match none.
// The target is under 2 microseconds per evaluation. Then a whole take with
// and without a policy.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/clock.h"
#include "models/seat_pool.h"
#include "repository/lease_table.h"
#include "services/config/configuration.h"
#include "services/floating_license/floating_license.h"
#include "services/policy/policy.h"

namespace {

using corvane::policy::Policy;
using corvane::policy::TakeFacts;

std::shared_ptr<const Policy> LargePolicy() {
  corvane::config::Configuration c;
  for (int g = 0; g < 100; ++g) {
    corvane::config::PolicyGroup group;
    const std::string n = std::to_string(g);
    group.Name = "group-" + n;
    group.Hosts = {"ws-" + n + "-*", "cad" + n + "??", "*-" + n + ".lab",
                   "build" + n};
    group.Addresses = {"10." + n + ".0.0/16", "172.16." + n + ".0/24",
                       "10.200." + n + ".7", "2001:db8:" + n + "::/48"};
    group.Users = {std::string(64, static_cast<char>('A' + g % 26)) + n,
                   std::string(64, static_cast<char>('a' + g % 26)) + n};
    group.Metadata = {{"department", "dept-" + n}};
    c.Policy.Groups.push_back(std::move(group));
  }
  return Policy::Compile(c);
}

void Run(benchmark::State& state, const TakeFacts& take) {
  static const std::shared_ptr<const Policy> policy = LargePolicy();
  for (auto _ : state) {
    benchmark::DoNotOptimize(policy->Membership(take));
  }
}

void BM_MembershipMatching(benchmark::State& state) {
  const std::vector<corvane::models::Metadata> metadata = {
      {"product", "cad-pro"}, {"Department", "dept-42"}};
  const std::string user = std::string(64, 'a' + 42 % 26) + "42";
  Run(state, {"10.42.3.4", "ws-42-design", user, &metadata});
}
BENCHMARK(BM_MembershipMatching);

void BM_MembershipNoMatch(benchmark::State& state) {
  const std::vector<corvane::models::Metadata> metadata = {
      {"product", "cad-pro"}};
  Run(state, {"192.168.7.9", "laptop-0815.corp.example", std::string(64, '0'),
              &metadata});
}
BENCHMARK(BM_MembershipNoMatch);

void BM_MembershipIpv6(benchmark::State& state) {
  Run(state, {"2001:db8:17:5::20", "cad1723", "", nullptr});
}
BENCHMARK(BM_MembershipIpv6);

}  // namespace

// A take (and the drop that frees its seat again) through the lease
// operations at 100 thousand live leases, without and with a policy of
// 100 groups and rules on the pool: the cost the policy adds to a take.
namespace take_cost {

using corvane::policy::Policy;

using corvane::floating_license::CreateFloatingLicense;
using corvane::request_models::FloatingLicense;

constexpr int64_t kNow = 1'767'225'600;
constexpr int kLeases = 100'000;

FloatingLicense Request(int i) {
  FloatingLicense r;
  r.Hostname = "ws-" + std::to_string(i % 100) + "-host-" + std::to_string(i);
  r.UserHash = std::string(64, 'a' + i % 26) + std::to_string(i % 100);
  r.Metadata = {{"product", "cad"}, {"department", "dept-7"}};
  return r;
}

void Run(benchmark::State& state, bool with_policy) {
  corvane::clock::SetForTesting(kNow);
  corvane::config::Configuration& c = corvane::config::MutableConfig();
  c.Server.LeaseDuration = 3600;
  c.Server.MaxLeasesPerIp = 0;
  c.Server.MaxLeases = 0;
  c.Seats.PoolKey = "product";
  corvane::config::SeatPool cad{"cad", 10 * kLeases};
  if (with_policy) {
    c.Policy.Groups.clear();
    for (int g = 0; g < 100; ++g) {
      const std::string n = std::to_string(g);
      c.Policy.Groups.push_back({"group-" + n,
                                 {"ws-" + n + "-*", "*-" + n + ".lab"},
                                 {"10." + n + ".0.0/16"},
                                 {std::string(64, 'A' + g % 26) + n},
                                 {{"department", "dept-" + n}}});
    }
    cad.Reserve = {{"group-3", 10}};
    cad.Max = {{"group-7", 2 * kLeases}, {"group-9", 10}};
    cad.MaxPerUser = 1000;
  }
  c.Seats.Pools = {cad};
  corvane::models::ScopedSeatPoolsForTesting pools({{"cad", cad.Seats}});
  corvane::policy::SetCurrentPolicy(with_policy ? Policy::Compile(c) : nullptr);
  corvane::repository::LeaseTable table;
  for (int i = 0; i < kLeases; ++i) {
    CreateFloatingLicense(table, Request(i), "10.7.0.1");
  }
  int i = kLeases;
  for (auto _ : state) {
    auto t = CreateFloatingLicense(table, Request(i++), "10.7.1.1");
    table.DeleteFloatingLicense(t.Lease->Id);
  }
  corvane::policy::SetCurrentPolicy(nullptr);
  corvane::clock::ResetForTesting();
}

void BM_TakeWithoutPolicy(benchmark::State& state) { Run(state, false); }
BENCHMARK(BM_TakeWithoutPolicy);
void BM_TakeWithPolicy(benchmark::State& state) { Run(state, true); }
BENCHMARK(BM_TakeWithPolicy);

}  // namespace take_cost
