// Reloading the configuration of the running server: the read and checks of
// a start, then every live consumer moved to the new record at once, or
// nothing changed at all.
#ifndef CORVANE_MAIN_RELOAD_H_
#define CORVANE_MAIN_RELOAD_H_

#include <vector>

#include "models/seat_pool.h"
#include "services/config/configuration.h"
#include "services/config/reload.h"

namespace corvane::app {

// The configured pools as the pool list takes them.
std::vector<models::SeatPool> SeatPoolsOf(const config::SeatsConfig& seats);

// One reload, on the calling thread: reads the file the server started
// with; on success puts the new record, the pools, the grace period, the
// log level, the usage retention, the lock timing, the TLS pair and the
// trusted proxies in force and logs "Configuration reloaded"; on failure
// logs "Reload refused: <reason>" and changes nothing.
config::ReloadOutcome ReloadConfiguration();

// Starts the reload thread and hands it the system's reload requests
// (SIGHUP; the service's parameters-changed control). Once, while serving.
void StartReloads();

// A reload through the reload thread, waited for (the HTTP route); before
// StartReloads, one on the calling thread.
config::ReloadOutcome RequestReload();

}  // namespace corvane::app

#endif  // CORVANE_MAIN_RELOAD_H_
