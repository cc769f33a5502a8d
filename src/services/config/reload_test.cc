#include "services/config/reload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>

#include "services/config/config_keys.h"

namespace corvane::config {
namespace {

// The keys whose change waits for a restart; every other key applies at a
// reload.
const std::set<std::string> kRestartKeys = {
    "server.port",
    "server.enableIpv6",
    "server.maxConnectionsPerIp",
    "logging.console.enabled",
    "logging.console.noColor",
    "logging.file.enabled",
    "logging.file.directory",
    "logging.file.maxBackups",
    "logging.file.maxSize",
    "ssl.enabled",
    "persistence.directory",
    "persistence.journal",
    "persistence.standby",
    "persistence.journalMaxBytes",
    "usage.enabled",
    "usage.timeZone",
    "policy.groups",
};

// Gives the field another value of its kind.
void Change(FieldRef field) {
  std::visit(
      [](auto* value) {
        using T = std::remove_pointer_t<decltype(value)>;
        if constexpr (std::is_same_v<T, bool>) {
          *value = !*value;
        } else if constexpr (std::is_integral_v<T>) {
          *value = static_cast<T>(*value + 1);
        } else if constexpr (std::is_same_v<T, std::string>) {
          *value += "x";
        } else {
          value->emplace_back();
        }
      },
      field);
}

TEST(PlanReload, EachKeyAppliesNowOrWaitsForARestartAsTheTableSays) {
  for (const Key& key : Keys()) {
    SCOPED_TRACE(std::string(key.name));
    const bool waits = kRestartKeys.count(std::string(key.name)) == 1;
    EXPECT_EQ(key.at_restart, waits);
    Configuration current;
    Configuration next;
    Change(key.field(next));
    ReloadPlan plan = PlanReload(current, next);
    if (waits) {
      EXPECT_EQ(plan.restart_needed,
                std::vector<std::string>{std::string(key.name)});
      EXPECT_TRUE(plan.changed_sections.empty());
      // The record keeps what the process runs with.
      EXPECT_TRUE(PlanReload(current, *plan.next).restart_needed.empty());
    } else {
      EXPECT_TRUE(plan.restart_needed.empty());
      const std::string section(key.name.substr(0, key.name.find('.')));
      EXPECT_EQ(plan.changed_sections, std::vector<std::string>{section});
    }
  }
  for (const std::string& name : kRestartKeys) {
    EXPECT_NE(FindKey(name), nullptr) << name;
  }
}

TEST(PlanReload, NamesEachChangedSectionOnceAndNothingWhenEqual) {
  Configuration current;
  EXPECT_TRUE(PlanReload(current, current).changed_sections.empty());
  Configuration next;
  next.Auth.ApiKey = "new";
  next.Auth.Admins.push_back({"a", "b", ""});
  next.Server.BlockedIps = {"10.0.0.1"};
  next.Server.Port = 1;
  ReloadPlan plan = PlanReload(current, next);
  EXPECT_EQ(plan.changed_sections,
            (std::vector<std::string>{"server", "auth"}));
  EXPECT_EQ(plan.restart_needed, std::vector<std::string>{"server.port"});
  EXPECT_EQ(plan.next->Server.Port, current.Server.Port);
  EXPECT_EQ(plan.next->Auth.ApiKey, "new");
}

// The pools' rules are compiled with the groups at start: a reload applies
// a pool's seats but keeps its rules, and a pool it adds gets none yet.
TEST(PlanReload, PoolRulesWaitForARestartAndSeatsApply) {
  Configuration current;
  current.Seats.Pools = {{.Name = "cad", .Seats = 5, .Include = {"design"}}};
  Configuration next;
  next.Seats.Pools = {
      {.Name = "cad", .Seats = 3, .Exclude = {"lab"}, .MaxPerUser = 1},
      {.Name = "new", .Seats = 2, .ValidUntil = 10}};
  ReloadPlan plan = PlanReload(current, next);
  EXPECT_EQ(plan.restart_needed,
            (std::vector<std::string>{
                "seats.pools.include", "seats.pools.exclude",
                "seats.pools.maxPerUser", "seats.pools.validUntil"}));
  EXPECT_EQ(plan.changed_sections, std::vector<std::string>{"seats"});
  const std::vector<SeatPool> kept = {
      {.Name = "cad", .Seats = 3, .Include = {"design"}},
      {.Name = "new", .Seats = 2}};
  EXPECT_EQ(plan.next->Seats.Pools, kept);
  EXPECT_TRUE(PlanReload(current, current).restart_needed.empty());
}

// A storm of requests while one reload runs makes one more run, not one
// each, and a waiting caller gets a run that began after its call.
TEST(Reloader, CoalescesRequestsAndAnswersWaitersWithALaterRun) {
  std::atomic<int> runs{0};
  std::atomic<bool> slow{true};
  Reloader reloader([&] {
    const int n = ++runs;
    if (slow.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ReloadOutcome outcome;
    outcome.reloaded = true;
    outcome.restart_needed = {std::to_string(n)};
    return outcome;
  });
  reloader.Request();
  while (runs.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 1000; ++i) reloader.Request();
  slow = false;
  const ReloadOutcome waited = reloader.RequestAndWait();
  const int after = runs.load();
  EXPECT_LE(after, 3);
  EXPECT_GE(std::stoi(waited.restart_needed.at(0)), 2);
  EXPECT_TRUE(waited.reloaded);
}

}  // namespace
}  // namespace corvane::config
