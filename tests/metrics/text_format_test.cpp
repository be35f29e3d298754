#include "metrics/text_format.h"

#include <gtest/gtest.h>

#include <cmath>

#include "metrics/counter.h"
#include "metrics/gauge.h"
#include "metrics/histogram.h"

namespace metrics {
namespace {

std::string expose(const Registry& r) {
  auto text = ExpositionBytes(r);
  EXPECT_TRUE(text.ok()) << text.error().Message();
  return text.value_or("");
}

TEST(TextFormat, ValuesFormatLikeOtherClients) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},          {-0.0, "0"},       {1, "1"},           {-1, "-1"},
      {0.5, "0.5"},      {0.005, "0.005"},  {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {123456, "123456"}, {999999, "999999"}, {1e6, "1e+06"},   {1234567, "1.234567e+06"},
      {2.5, "2.5"},      {1.7e9 + 0.25, "1.70000000025e+09"}, {0.1 + 0.2, "0.30000000000000004"},
      {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}, {NAN, "NaN"},  {18446744073709551615.0, "1.8446744073709552e+19"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendValue(out, c.v);
    EXPECT_EQ(out, c.want) << c.v;
  }
}

TEST(TextFormat, EscapesHelpAndLabelValuesSortsFamiliesAndSeries) {
  Registry r;
  auto b = NewCounterVec({.name = "b_total", .help = "Back\\slash and\nnew \"line\"."}, {"path", "code"});
  auto a = NewGauge({.ns = "app", .subsystem = "pool", .name = "size", .help = "Size.", .constLabels = {{"pool", "main"}}});
  r.MustRegister(b);
  r.MustRegister(a);
  b->WithLabelValues({"/z", "200"}).Inc();
  b->WithLabelValues({"a\\b\"c\nd", "500"}).Add(2.5);
  b->WithLabelValues({"/a", "404"}).Add(3);
  a->Set(7);
  EXPECT_EQ(expose(r),
            "# HELP app_pool_size Size.\n"
            "# TYPE app_pool_size gauge\n"
            "app_pool_size{pool=\"main\"} 7\n"
            "# HELP b_total Back\\\\slash and\\nnew \"line\".\n"
            "# TYPE b_total counter\n"
            // label pairs sorted by name (code before path), series by those values
            "b_total{code=\"200\",path=\"/z\"} 1\n"
            "b_total{code=\"404\",path=\"/a\"} 3\n"
            "b_total{code=\"500\",path=\"a\\\\b\\\"c\\nd\"} 2.5\n");
}

TEST(TextFormat, HistogramBucketsAreCumulativeWithInfSumAndCount) {
  Registry r;
  auto h = NewHistogramVec({.name = "req_seconds", .help = "Latency."}, {0.125, 1, 5}, {"op"});
  r.MustRegister(h);
  for (double v : {0.0625, 0.125, 0.75, 3.0, 42.0}) h->WithLabelValues({"get"}).Observe(v);
  EXPECT_EQ(expose(r),
            "# HELP req_seconds Latency.\n"
            "# TYPE req_seconds histogram\n"
            "req_seconds_bucket{op=\"get\",le=\"0.125\"} 2\n"
            "req_seconds_bucket{op=\"get\",le=\"1\"} 3\n"
            "req_seconds_bucket{op=\"get\",le=\"5\"} 4\n"
            "req_seconds_bucket{op=\"get\",le=\"+Inf\"} 5\n"
            "req_seconds_sum{op=\"get\"} 45.9375\n"
            "req_seconds_count{op=\"get\"} 5\n");
}

TEST(TextFormat, NaNObservationLandsInInfBucket) {
  Registry r;
  auto h = NewHistogram({.name = "h", .help = "H."}, {1});
  r.MustRegister(h);
  h->Observe(NAN);
  EXPECT_EQ(expose(r), "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"1\"} 0\nh_bucket{le=\"+Inf\"} 1\nh_sum NaN\nh_count 1\n");
}

TEST(TextFormat, UnlabelledMetricsExportZeroAndEmptyVectorsNothing) {
  Registry r;
  r.MustRegister(NewCounter({.name = "c_total", .help = "C."}));
  r.MustRegister(NewHistogram({.name = "h", .help = "H."}, {1}));
  r.MustRegister(NewCounterVec({.name = "unused_total", .help = "U."}, {"x"}));
  r.MustRegister(NewHistogramVec({.name = "unused_seconds", .help = "U."}, {}, {"x"}));
  EXPECT_EQ(expose(r),
            "# HELP c_total C.\n# TYPE c_total counter\nc_total 0\n"
            "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"1\"} 0\nh_bucket{le=\"+Inf\"} 0\nh_sum 0\nh_count 0\n");
}

TEST(TextFormat, InvalidUtf8LabelValueIsReplaced) {
  Registry r;
  auto c = NewCounterVec({.name = "x_total", .help = "X."}, {"name"});
  r.MustRegister(c);
  c->WithLabelValues({"ab\xff"}).Inc();
  c->WithLabelValues({"ab\xfe"}).Inc();  // same series once cleaned up
  EXPECT_EQ(expose(r), "# HELP x_total X.\n# TYPE x_total counter\nx_total{name=\"ab\xEF\xBF\xBD\"} 2\n");
}

TEST(TextFormat, EncodingRefusesInvalidNamesWithoutPartialOutput) {
  MetricFamily bad{"bad name", "", MetricType::Gauge, {Sample{}}};
  std::string out = "kept";
  EXPECT_TRUE(WriteFamily(out, bad));
  EXPECT_EQ(out, "kept");
  MetricFamily badLabel{"ok", "", MetricType::Histogram, {Sample{.labels = {{"le", "1"}}}}};
  EXPECT_FALSE(EncodeText({badLabel}).ok());
}

}  // namespace
}  // namespace metrics
