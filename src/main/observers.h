// Where the lower floors' observer interfaces meet the logger and the
// metrics, as the server is assembled: the HTTP server's answers and
// connections, the sweep's lapses and the table lock's holdings.
#ifndef CORVANE_MAIN_OBSERVERS_H_
#define CORVANE_MAIN_OBSERVERS_H_

#include <cstdint>

#include "http_server/settings.h"
#include "repository/lease_table.h"

namespace corvane::app {

// Counts every answer and connection into the server's metrics.
class MetricsServerObserver final : public http_server::ServerObserver {
 public:
  void Answered(int route, int status, int64_t nanos) override;
  void ConnectionOpened() override;
  void ConnectionClosed() override;
};

// Writes a plain-logger line for each lapsed lease and counts it in its
// pool's lapses.
class LoggedLapses final : public repository::TableLapses {
 public:
  void Lapsed(const models::FloatingLicense& lease,
              models::PoolIndex pool) override;
};

// Each holding into the lock-hold histogram and maximum of its holder.
class MetricsLockHoldTimes final : public repository::LockHoldTimes {
 public:
  void Held(repository::LockHolder holder, int64_t nanos) override;
};

// Process-wide, as the metrics are.
MetricsServerObserver& ServerMetricsObserver();
LoggedLapses& SweepLapses();
MetricsLockHoldTimes& LockHoldMetrics();

}  // namespace corvane::app

#endif  // CORVANE_MAIN_OBSERVERS_H_
