// The server's own metrics, process-wide: what the lease requests, the
// sweep, the saves, the journal and the HTTP server count as they work.
// Every count is a relaxed atomic add; the metrics route reads them.
#ifndef CORVANE_SERVICES_METRICS_SERVER_METRICS_H_
#define CORVANE_SERVICES_METRICS_SERVER_METRICS_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "models/seat_pool.h"
#include "services/metrics/metrics.h"

namespace corvane::metrics {

enum class LeaseOp { kTake, kRefresh, kRenew, kDrop, kRevoke };
// kTooMany: a take refused by server.maxLeasesPerIp or server.maxLeases.
enum class LeaseResult {
  kOk,
  kDenied,
  kInvalid,
  kNotFound,
  kTooLong,
  kTooMany
};
inline constexpr size_t kLeaseOps = 5;
inline constexpr size_t kLeaseResults = 6;
inline constexpr size_t kDenialReasons = 8;
// Holders of the lease table's lock, as the table names them.
inline constexpr size_t kTableLockHolders = 13;

// One route's answers by status code, and their durations.
struct RouteMetrics {
  explicit RouteMetrics(std::string label) : Label(std::move(label)) {}
  const std::string Label;
  std::array<Counter, 1000> ByStatus;
  Histogram Duration{RequestBuckets()};
};

struct ServerMetrics {
  ServerMetrics();

  // Called once at start-up, before serving: one lapse count per pool, and
  // the routes by the router's labels.
  void SetPools(size_t pools);
  void SetRoutes(const std::vector<std::string>& labels);

  // An answer of the router's label index `route` (-1: a request the
  // parser refused), and the connections, as the HTTP server tells them.
  void Answered(int route, int status, int64_t nanos);
  void ConnectionOpened();
  void ConnectionClosed();

  int64_t StartTime = 0;  // Unix seconds
  std::array<std::array<Counter, kLeaseResults>, kLeaseOps> LeaseRequests;
  // The denied takes again, by the policy's reason index (0: a full pool):
  // shown as a reason label only while a policy has rules.
  std::array<Counter, kDenialReasons> DeniedTakes;
  std::vector<std::unique_ptr<Counter>> Lapses;  // by pool index
  // By label index; "fallback" also counts the requests the parser refused.
  std::vector<std::unique_ptr<RouteMetrics>> Routes;
  size_t Fallback = 0;
  Gauge HttpConnections;
  Counter HttpConnectionsTotal;
  Histogram SaveDuration{SaveBuckets()};
  Gauge LastSaveAt;  // the last attempt, ok or not
  Gauge LastSaveSuccess;
  Counter SaveFailures;
  Histogram JournalCommitDuration{CommitBuckets()};
  Gauge JournalBytes;
  Counter JournalFailures;
  // Usage events given up because the writer fell too far behind.
  Counter UsageEventsLost;
  // How long each holding of the lease table's lock lasted, by holder
  // (only while the table times them), and the longest, in nanoseconds.
  std::array<std::unique_ptr<Histogram>, kTableLockHolders> TableLockHold;
  std::array<Gauge, kTableLockHolders> TableLockHoldMaxNanos;
};

ServerMetrics& Server();

inline void CountLease(LeaseOp op, LeaseResult result) {
  Server()
      .LeaseRequests[static_cast<size_t>(op)][static_cast<size_t>(result)]
      .Add();
}
inline void CountDeniedTake(size_t reason) {
  Server().DeniedTakes[reason < kDenialReasons ? reason : 0].Add();
}
void CountLapse(models::PoolIndex pool);

}  // namespace corvane::metrics

#endif  // CORVANE_SERVICES_METRICS_SERVER_METRICS_H_
