// One take's group membership under a large policy: 100 groups, each with a
// few host globs, address prefixes (IPv4 and IPv6) and users, and a
// metadata entry; takes that match some groups and takes that match none.
// The target is under 2 microseconds per evaluation.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "services/config/configuration.h"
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
