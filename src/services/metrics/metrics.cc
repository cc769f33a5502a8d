#include "services/metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace corvane::metrics {

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      buckets_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  // Rounded, not truncated: a product that falls just under the whole number would lower the bound
  // by a nanosecond and push a duration exactly on it into the next bucket.
  for (double b : bounds_) bound_nanos_.push_back(std::llround(b * 1e9));
  // Before C++20, new leaves the atomics in the array uninitialized.
  for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0);
}

// lower_bound finds the first bound not below `nanos`. With bounds of 1000000 and 10000000,
// 1000000 goes to bucket 0 and 20000000 to index 2, the extra bucket past the last bound.
void Histogram::ObserveNanos(int64_t nanos) {
  // A bucket holds what is at most its bound.
  const size_t i = static_cast<size_t>(
      std::lower_bound(bound_nanos_.begin(), bound_nanos_.end(), nanos) -
      bound_nanos_.begin());
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_nanos_.fetch_add(nanos, std::memory_order_relaxed);
}

std::vector<uint64_t> Histogram::Buckets() const {
  std::vector<uint64_t> out(bounds_.size() + 1);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = buckets_[i].load(std::memory_order_relaxed);
  }
  return out;
}

double Histogram::SumSeconds() const {
  return static_cast<double>(sum_nanos_.load(std::memory_order_relaxed)) / 1e9;
}

namespace {

void AppendDouble(std::string& out, double v) {
  // Infinities and NaN are handled first because to_chars would spell them "inf" and "nan".
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  // Room for the longest fixed notation: 309 digits for the largest double, under 330 characters
  // for the smallest.
  char text[400];
  // Fixed notation, as other exporters write bounds ("0.0005", not
  // "5e-04"); the shortest that reads back the same.
  auto [end, ec] =
      std::to_chars(text, text + sizeof text, v, std::chars_format::fixed);
  out.append(text, ec == std::errc() ? end : text);
}

// `quote` is set for label values, which stand between double quotes; in HELP text a double quote
// stays as it is.
void AppendEscaped(std::string& out, std::string_view v, bool quote) {
  for (char c : v) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '"' && quote) {
      out.append("\\\"");
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

void Exposition::Family(std::string_view name, std::string_view type,
                        std::string_view help) {
  out_.append("# HELP ").append(name).push_back(' ');
  AppendEscaped(out_, help, false);
  out_.append("\n# TYPE ").append(name).push_back(' ');
  out_.append(type).push_back('\n');
}

// An empty `le` means no such label. It follows the caller's labels and is not escaped, as Samples
// passes only a number or "+Inf".
void Exposition::Begin(std::string_view name, Labels labels,
                       std::string_view le) {
  out_.append(name);
  if (labels.size() == 0 && le.empty()) {
    out_.push_back(' ');
    return;
  }
  out_.push_back('{');
  bool first = true;
  for (const auto& [key, value] : labels) {
    if (!first) out_.push_back(',');
    first = false;
    out_.append(key).append("=\"");
    AppendEscaped(out_, value, true);
    out_.push_back('"');
  }
  if (!le.empty()) {
    if (!first) out_.push_back(',');
    out_.append("le=\"").append(le).push_back('"');
  }
  out_.append("} ");
}

void Exposition::Sample(std::string_view name, Labels labels, double value) {
  Begin(name, labels);
  AppendDouble(out_, value);
  out_.push_back('\n');
}

void Exposition::Sample(std::string_view name, Labels labels, uint64_t value) {
  Begin(name, labels);
  out_.append(std::to_string(value)).push_back('\n');
}

void Exposition::Sample(std::string_view name, Labels labels, int64_t value) {
  Begin(name, labels);
  out_.append(std::to_string(value)).push_back('\n');
}

// Adds the counts up as it goes: 2, 0, 1 is written as 2, 2, 3.
void Exposition::Samples(std::string_view name, Labels labels,
                         const Histogram& h) {
  const std::vector<uint64_t> buckets = h.Buckets();
  const std::string bucket = std::string(name) + "_bucket";
  uint64_t total = 0;
  for (size_t i = 0; i < buckets.size(); ++i) {
    total += buckets[i];
    std::string le;
    if (i < h.Bounds().size()) {
      AppendDouble(le, h.Bounds()[i]);
    } else {
      le = "+Inf";
    }
    Begin(bucket, labels, le);
    out_.append(std::to_string(total)).push_back('\n');
  }
  Sample(std::string(name) + "_sum", labels, h.SumSeconds());
  // Uses the total of the same bucket reading, so _count equals the +Inf bucket even while
  // observations arrive.
  Sample(std::string(name) + "_count", labels, total);
}

std::vector<double> RequestBuckets() {
  return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
          0.05,   0.1,   0.25,   0.5,   1,    2.5};
}

std::vector<double> SaveBuckets() {
  return {0.001, 0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

std::vector<double> LockHoldBuckets() {
  return {0.000001, 0.000005, 0.00001, 0.000025, 0.00005, 0.0001, 0.00025,
          0.0005,   0.001,    0.0025,  0.005,    0.01,    0.05,   0.25};
}

std::vector<double> CommitBuckets() {
  return {0.0001, 0.0005, 0.001, 0.0025, 0.005, 0.01,
          0.025,  0.05,   0.1,   0.25,   1};
}

}  // namespace corvane::metrics
