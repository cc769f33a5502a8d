// The process's one App: the lease table, the saved lease list, the sweep and
// the HTTP application, plus the dispatch of the entry point.
#ifndef CORVANE_MAIN_APP_H_
#define CORVANE_MAIN_APP_H_

#include <atomic>
#include <chrono>
#include <memory>

#include "common/result.h"
#include "http_server/server.h"
#include "models/corvane_error.h"
#include "repository/lease_table.h"
#include "services/persistence/lease_store.h"
#include "services/persistence/sweeper.h"
#include "services/usage/usage_history.h"

namespace corvane::app {

// State the serving path writes once and the shut-down paths read from
// other threads: published through atomics.
struct App {
  repository::LeaseTable table;
  std::atomic<persistence::LeaseStore*> store{nullptr};
  std::atomic<persistence::Sweeper*> sweeper{nullptr};
  std::atomic<usage::UsageHistory*> usage{nullptr};
  std::atomic<http_server::Server*> server{nullptr};
};

App& TheApp();

// The serving path: routes, restore, sweep, listen. When listening fails it
// logs the case and answers 203 or 210, for the caller to end the process
// with; it succeeds when serving ends without error.
Status<models::CorvaneError> startServer();

// Starts the expiry sweep with the given interval.
void deleteZombieLicenses(std::chrono::milliseconds interval);

// The shut-down work shared by the close handler and the service stop: stop
// the sweep, write the usage history up to now; then, only if the saved list
// was restored in this process, save it at once. Answers whether the HTTP
// application existed.
bool StopSweepAndSave();

// The entry point, and the owner of the process's one exit path, which
// writes out the log before the process ends: Main returns the exit code
// for main to return (so exit handlers still run), and every other end
// (from another thread, or while serving threads run) goes through
// platform::EndProcess, which Main points at the same path first. An
// exception that nothing else caught is logged at error level and ends the
// process with 255 (models::ExitReason::kUnexpected).
int Main(int argc, char** argv);

}  // namespace corvane::app

#endif  // CORVANE_MAIN_APP_H_
