// Reloading the configuration in place: which keys a new record changes
// (those that apply at once and those that wait for a restart), and the
// one thread that runs reloads, one at a time, the last request winning.
#ifndef CORVANE_SERVICES_CONFIG_RELOAD_H_
#define CORVANE_SERVICES_CONFIG_RELOAD_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/config/configuration.h"

namespace corvane::config {

// What a new record changes against the one in force.
struct ReloadPlan {
  // The new record, with every restart key's value put back to the one in
  // force: the record always says what the process runs with.
  std::shared_ptr<Configuration> next;
  // Dotted names of the restart keys whose new value waits, in row order.
  std::vector<std::string> restart_needed;
  // Sections ("seats", "auth") with a key that changes now, in row order;
  // never a value.
  std::vector<std::string> changed_sections;
};

// Compares `next` with `current` key by key.
ReloadPlan PlanReload(const Configuration& current, Configuration next);

// The answer of one reload.
struct ReloadOutcome {
  bool reloaded = false;
  std::vector<std::string> restart_needed;  // when reloaded
  std::string refusal;  // when not: the line a start would print
};

// Runs reloads on a thread of its own: a request while one runs makes one
// more run after it (however many came), so a storm of signals costs at
// most two reads and every request is answered by a reload that began
// after it.
class Reloader {
 public:
  using Run = std::function<ReloadOutcome()>;
  explicit Reloader(Run run);
  ~Reloader();
  Reloader(const Reloader&) = delete;
  Reloader& operator=(const Reloader&) = delete;

  // Asks for a reload and returns at once (a signal, a service control).
  void Request();
  // Asks for a reload and waits for the outcome of one that began after
  // the call (the HTTP route).
  ReloadOutcome RequestAndWait();

 private:
  void Loop();

  Run run_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t requested_ = 0;  // mu_: requests so far
  uint64_t done_ = 0;       // mu_: requests the last finished run covers
  bool stopping_ = false;   // mu_
  ReloadOutcome last_;      // mu_
  std::thread thread_;
};

}  // namespace corvane::config

#endif  // CORVANE_SERVICES_CONFIG_RELOAD_H_
