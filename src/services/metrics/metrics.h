// Counters, gauges and histograms for the metrics route, and the writer of
// the Prometheus text format. Counting is a relaxed atomic add: it never
// takes a lock on the request path; values are read when a scrape comes.
#ifndef CORVANE_SERVICES_METRICS_METRICS_H_
#define CORVANE_SERVICES_METRICS_METRICS_H_

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::metrics {

class Counter {
 public:
  void Add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void Add(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Durations in fixed buckets (upper bounds in seconds, ascending). A read
// while observations go on may see a count and a sum a few apart; each
// bucket is exact.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void ObserveNanos(int64_t nanos);
  void Observe(double seconds) {
    ObserveNanos(static_cast<int64_t>(seconds * 1e9));
  }

  const std::vector<double>& Bounds() const { return bounds_; }
  // Observations per bucket (not cumulative), the last above every bound.
  std::vector<uint64_t> Buckets() const;
  double SumSeconds() const;

 private:
  std::vector<double> bounds_;
  std::vector<int64_t> bound_nanos_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;
  std::atomic<int64_t> sum_nanos_{0};
};

using Labels =
    std::initializer_list<std::pair<std::string_view, std::string_view>>;

// The text exposition format 0.0.4: a family's HELP and TYPE lines, then
// its samples. Label values are escaped as the format asks.
class Exposition {
 public:
  // `type`: counter, gauge or histogram.
  void Family(std::string_view name, std::string_view type,
              std::string_view help);
  void Sample(std::string_view name, Labels labels, double value);
  void Sample(std::string_view name, Labels labels, uint64_t value);
  void Sample(std::string_view name, Labels labels, int64_t value);
  // The histogram's _bucket (cumulative, "+Inf" last), _sum and _count.
  void Samples(std::string_view name, Labels labels, const Histogram& h);

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Begin(std::string_view name, Labels labels, std::string_view le = {});
  std::string out_;
};

// Bucket bounds the server's histograms use.
std::vector<double> RequestBuckets();
std::vector<double> SaveBuckets();
std::vector<double> CommitBuckets();
std::vector<double> LockHoldBuckets();

}  // namespace corvane::metrics

#endif  // CORVANE_SERVICES_METRICS_METRICS_H_
