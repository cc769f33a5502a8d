// The observers of observers.h over the logger and the server's metrics.
#include "main/observers.h"

#include "services/logger/logger.h"
#include "services/metrics/server_metrics.h"

namespace corvane::app {

static_assert(repository::kLockHolders == metrics::kTableLockHolders);

void MetricsServerObserver::Answered(int route, int status, int64_t nanos) {
  metrics::Server().Answered(route, status, nanos);
}

void MetricsServerObserver::ConnectionOpened() {
  metrics::Server().ConnectionOpened();
}

void MetricsServerObserver::ConnectionClosed() {
  metrics::Server().ConnectionClosed();
}

void LoggedLapses::Lapsed(const models::FloatingLicense& lease,
                          models::PoolIndex pool) {
  metrics::CountLapse(pool);
  logger::PlainLogLine(
      "INF Client Id:", lease.Id,
      "Floating license dropped successfully for IP address:", lease.Ip);
}

void MetricsLockHoldTimes::Held(repository::LockHolder holder, int64_t nanos) {
  metrics::ServerMetrics& m = metrics::Server();
  const auto i = static_cast<size_t>(holder);
  m.TableLockHold[i]->ObserveNanos(nanos);
  // Holdings of one table are serial; several tables (tests) may race and
  // lose a maximum, which is harmless.
  if (nanos > m.TableLockHoldMaxNanos[i].Value()) {
    m.TableLockHoldMaxNanos[i].Set(nanos);
  }
}

MetricsServerObserver& ServerMetricsObserver() {
  static auto* observer = new MetricsServerObserver;  // used until the end
  return *observer;
}

LoggedLapses& SweepLapses() {
  static auto* lapses = new LoggedLapses;
  return *lapses;
}

MetricsLockHoldTimes& LockHoldMetrics() {
  static auto* times = new MetricsLockHoldTimes;
  return *times;
}

}  // namespace corvane::app
