// The text format as a scrape reads it: families, escaped label values,
// cumulative buckets with +Inf, and a bucket's bound counted in it.
#include "services/metrics/metrics.h"

#include <gtest/gtest.h>

namespace corvane::metrics {
namespace {

TEST(ExpositionTest, WritesFamiliesSamplesAndHistograms) {
  Histogram h({0.001, 0.01});
  h.ObserveNanos(500'000);     // 0.0005
  h.ObserveNanos(1'000'000);   // on the first bound: in it
  h.ObserveNanos(20'000'000);  // above every bound
  Exposition out;
  out.Family("x_total", "counter", "What\nis \\ counted.");
  out.Sample("x_total", {{"pool", "a\"b\\c\nd"}, {"kind", "online"}},
             uint64_t{3});
  out.Sample("x_total", {}, int64_t{-2});
  out.Family("d_seconds", "histogram", "Durations.");
  out.Samples("d_seconds", {{"route", "/api/:id"}}, h);
  EXPECT_EQ(out.text(),
            "# HELP x_total What\\nis \\\\ counted.\n"
            "# TYPE x_total counter\n"
            "x_total{pool=\"a\\\"b\\\\c\\nd\",kind=\"online\"} 3\n"
            "x_total -2\n"
            "# HELP d_seconds Durations.\n"
            "# TYPE d_seconds histogram\n"
            "d_seconds_bucket{route=\"/api/:id\",le=\"0.001\"} 2\n"
            "d_seconds_bucket{route=\"/api/:id\",le=\"0.01\"} 2\n"
            "d_seconds_bucket{route=\"/api/:id\",le=\"+Inf\"} 3\n"
            "d_seconds_sum{route=\"/api/:id\"} 0.0215\n"
            "d_seconds_count{route=\"/api/:id\"} 3\n");
}

}  // namespace
}  // namespace corvane::metrics
