// Storage of the process-wide configuration record, its defaults from the key
// table, and the per-thread snapshots through which it is read.
#include "services/config/configuration.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "common/clock.h"
#include "services/config/config_keys.h"

namespace corvane::config {
namespace {

// A reader holds its snapshot by a plain pointer (the cheap read of every
// Config call) and keeps it alive by its own shared_ptr; the generation
// tells it, without the lock, whether a newer record is in force.
struct Store {
  std::mutex mu;
  std::shared_ptr<Configuration> current =
      std::make_shared<Configuration>();  // mu
  std::atomic<uint64_t> generation{1};
  std::atomic<int64_t> loaded_at{0};
};

Store& TheStore() {
  static Store* store = new Store;  // never destroyed: threads may read it
  return *store;
}

thread_local const Configuration* t_config = nullptr;
thread_local uint64_t t_generation = 0;

const Configuration* PinCurrent() {
  // The holder lives in a function-local thread_local so that Config's own
  // fast path touches only the two trivial ones above.
  thread_local std::shared_ptr<const Configuration> t_held;
  Store& store = TheStore();
  std::lock_guard lock(store.mu);
  t_held = store.current;
  t_generation = store.generation.load(std::memory_order_relaxed);
  t_config = t_held.get();
  return t_config;
}

}  // namespace

// The members are value-initialised first, so a field that no row covers
// is zero rather than indeterminate.
Configuration::Configuration()
    : Server(), Auth(), Logging(), Ssl(), Proxy(), Persistence(), Seats() {
  SetDefaults(*this);
}

Configuration& MutableConfig() {
  Store& store = TheStore();
  std::lock_guard lock(store.mu);
  return *store.current;
}

const Configuration& Config() {
  const Configuration* config = t_config;
  if (config == nullptr) [[unlikely]]
    config = PinCurrent();
  return *config;
}

void RefreshThreadConfig() {
  if (t_generation != TheStore().generation.load(std::memory_order_acquire)) {
    PinCurrent();
  }
}

std::shared_ptr<const Configuration> CurrentConfig() {
  Store& store = TheStore();
  std::lock_guard lock(store.mu);
  return store.current;
}

void PublishConfig(std::shared_ptr<Configuration> next) {
  Store& store = TheStore();
  {
    std::lock_guard lock(store.mu);
    store.current = std::move(next);
    store.generation.fetch_add(1, std::memory_order_release);
  }
  MarkConfigLoaded();
  RefreshThreadConfig();
}

int64_t ConfigLoadedAt() {
  return TheStore().loaded_at.load(std::memory_order_relaxed);
}

void MarkConfigLoaded() {
  TheStore().loaded_at.store(clock::Now(), std::memory_order_relaxed);
}

}  // namespace corvane::config
