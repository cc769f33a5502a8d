// The comparison of a reload's record with the one in force, and the thread
// that runs reloads.
#include "services/config/reload.h"

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "services/config/config_keys.h"

namespace corvane::config {
namespace {

// Whether the field `key` names holds the same value in both records; when
// `restore`, a differing one in `next` is set back to `current`'s.
bool Same(const Key& key, const Configuration& current, Configuration& next,
          bool restore) {
  // The key table's field getters take a mutable record; `current` is only
  // read through it.
  FieldRef old_field = key.field(const_cast<Configuration&>(current));
  FieldRef new_field = key.field(next);
  return std::visit(
      [&new_field, restore](auto* old_value) {
        using T = std::remove_pointer_t<decltype(old_value)>;
        T* new_value = std::get<T*>(new_field);
        if (*old_value == *new_value) return true;
        if (restore) *new_value = *old_value;
        return false;
      },
      old_field);
}

std::string_view SectionOf(std::string_view key) {
  return key.substr(0, key.find('.'));
}

// The pools' rules are compiled into the policy at start, with the groups:
// a reload keeps the rules in force (none for a pool it adds) and names each
// member that differs as waiting for a restart.
void KeepPoolRules(const Configuration& current, Configuration& next,
                   std::vector<std::string>& restart_needed) {
  auto wait = [&restart_needed](std::string_view member) {
    const std::string key = "seats.pools." + std::string(member);
    for (const std::string& k : restart_needed) {
      if (k == key) return;
    }
    restart_needed.push_back(key);
  };
  for (SeatPool& pool : next.Seats.Pools) {
    SeatPool running{.Name = pool.Name, .Seats = pool.Seats};
    for (const SeatPool& p : current.Seats.Pools) {
      if (p.Name == pool.Name) running = p;
    }
    if (pool.Include != running.Include) wait("include");
    if (pool.Exclude != running.Exclude) wait("exclude");
    if (pool.Reserve != running.Reserve) wait("reserve");
    if (pool.Max != running.Max) wait("max");
    if (pool.MaxPerUser != running.MaxPerUser) wait("maxPerUser");
    if (pool.OfflineSeats != running.OfflineSeats ||
        pool.OfflineMaxLeaseDuration != running.OfflineMaxLeaseDuration) {
      wait("offline");
    }
    if (pool.ValidFrom != running.ValidFrom) wait("validFrom");
    if (pool.ValidUntil != running.ValidUntil) wait("validUntil");
    running.Seats = pool.Seats;
    pool = std::move(running);
  }
}

}  // namespace

ReloadPlan PlanReload(const Configuration& current, Configuration next) {
  ReloadPlan plan;
  plan.next = std::make_shared<Configuration>(std::move(next));
  for (const Key& key : Keys()) {
    if (Same(key, current, *plan.next, key.at_restart)) continue;
    if (key.at_restart) {
      plan.restart_needed.emplace_back(key.name);
      continue;
    }
    const std::string_view section = SectionOf(key.name);
    if (plan.changed_sections.empty() ||
        plan.changed_sections.back() != section) {
      bool seen = false;
      for (const std::string& s : plan.changed_sections) seen |= s == section;
      if (!seen) plan.changed_sections.emplace_back(section);
    }
  }
  KeepPoolRules(current, *plan.next, plan.restart_needed);
  return plan;
}

Reloader::Reloader(Run run) : run_(std::move(run)) {
  thread_ = std::thread([this] { Loop(); });
}

Reloader::~Reloader() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Reloader::Request() {
  {
    std::lock_guard lock(mu_);
    ++requested_;
  }
  cv_.notify_all();
}

ReloadOutcome Reloader::RequestAndWait() {
  std::unique_lock lock(mu_);
  const uint64_t mine = ++requested_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return done_ >= mine || stopping_; });
  return last_;
}

void Reloader::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return requested_ > done_ || stopping_; });
    if (stopping_) return;
    // Every request so far is answered by this run, which reads the file
    // after them all.
    const uint64_t covered = requested_;
    lock.unlock();
    ReloadOutcome outcome = run_();
    lock.lock();
    last_ = std::move(outcome);
    done_ = covered;
    cv_.notify_all();
  }
}

}  // namespace corvane::config
