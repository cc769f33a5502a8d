#include "services/metrics/server_metrics.h"

namespace corvane::metrics {

ServerMetrics::ServerMetrics() {
  for (auto& h : TableLockHold)
    h = std::make_unique<Histogram>(LockHoldBuckets());
}

ServerMetrics& Server() {
  // Never deleted, so code that runs during exit can still count.
  static ServerMetrics* metrics = new ServerMetrics;  // used until the end
  return *metrics;
}

void ServerMetrics::SetPools(size_t pools) {
  Lapses.clear();
  for (size_t i = 0; i < pools; ++i)
    Lapses.push_back(std::make_unique<Counter>());
}

void ServerMetrics::SetRoutes(const std::vector<std::string>& labels) {
  Routes.clear();
  // One past the last label means "not found": with 3 labels and no "fallback" it stays 3, the
  // index of the entry appended below.
  Fallback = labels.size();
  for (const std::string& label : labels) {
    if (label == "fallback") Fallback = Routes.size();
    Routes.push_back(std::make_unique<RouteMetrics>(label));
  }
  if (Fallback == Routes.size()) {
    Routes.push_back(std::make_unique<RouteMetrics>("fallback"));
  }
}

void ServerMetrics::Answered(int route, int status, int64_t nanos) {
  if (Routes.empty()) return;
  RouteMetrics& r = route >= 0 && static_cast<size_t>(route) < Routes.size()
                        ? *Routes[static_cast<size_t>(route)]
                        : *Routes[Fallback];
  // ByStatus has 1000 slots; an answer with a status outside them still adds its duration.
  if (status >= 0 && status < 1000)
    r.ByStatus[static_cast<size_t>(status)].Add();
  r.Duration.ObserveNanos(nanos);
}

void ServerMetrics::ConnectionOpened() {
  HttpConnections.Add(1);
  HttpConnectionsTotal.Add();
}

void ServerMetrics::ConnectionClosed() { HttpConnections.Add(-1); }

void CountLapse(models::PoolIndex pool) {
  ServerMetrics& m = Server();
  if (pool < m.Lapses.size()) m.Lapses[pool]->Add();
}

}  // namespace corvane::metrics
