// The process's one App: the lease table, the saved lease list, the sweep and
// the HTTP application, plus the dispatch of the entry point.
#ifndef CORVANE_MAIN_APP_H_
#define CORVANE_MAIN_APP_H_

#include <atomic>
#include <chrono>
#include <memory>

#include "http_server/server.h"
#include "repository/lease_table.h"
#include "services/persistence/lease_store.h"
#include "services/persistence/sweeper.h"

namespace corvane::app {

// State the serving path writes once and the shut-down paths read from
// other threads: published through atomics.
struct App {
  repository::LeaseTable table;
  std::atomic<persistence::LeaseStore*> store{nullptr};
  std::atomic<persistence::Sweeper*> sweeper{nullptr};
  std::atomic<http_server::Server*> server{nullptr};
};

App& TheApp();

// The serving path: routes, restore, sweep, listen. Ends the process with
// 203 or 210 when listening fails; returns when serving ends without error.
void startServer();

// Starts the expiry sweep with the given interval.
void deleteZombieLicenses(std::chrono::milliseconds interval);

// The shut-down work shared by the close handler and the service stop: stop
// the sweep; then, only if the saved list was restored in this process, save
// it at once. Answers whether the HTTP application existed.
bool StopSweepAndSave();

int Main(int argc, char** argv);

}  // namespace corvane::app

#endif  // CORVANE_MAIN_APP_H_
