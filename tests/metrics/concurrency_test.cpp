// Many threads updating shared series while another gathers: no update is
// lost and series created concurrently are created once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "metrics/counter.h"
#include "metrics/gauge.h"
#include "metrics/histogram.h"
#include "metrics/registry.h"
#include "metrics/text_format.h"

namespace metrics {
namespace {

TEST(Concurrency, ExactTotalsUnderContention) {
  constexpr int kThreads = 16, kIters = 20000, kSeries = 40;
  Registry r;
  auto counters = NewCounterVec({.name = "ops_total", .help = "Ops."}, {"worker", "kind"});
  auto plain = NewCounter({.name = "plain_total", .help = "Plain."});
  auto gauge = NewGauge({.name = "level", .help = "Level."});
  auto hist = NewHistogramVec({.name = "lat_seconds", .help = "Lat."}, {1, 2}, {"kind"});
  // The element type is spelled out because the four pointers have different types and a bare
  // braced list could not be deduced.
  for (std::shared_ptr<Collector> c : std::initializer_list<std::shared_ptr<Collector>>{counters, plain, gauge, hist})
    r.MustRegister(c);

  // Keeps the gatherer encoding the registry while the workers update it; it is set only after the
  // workers have been joined.
  std::atomic<bool> done{false};
  std::thread gatherer([&] {
    while (!done.load()) ASSERT_TRUE(ExpositionBytes(r).ok());
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kIters; ++i) {
        // Every thread touches every series, so creation races are real.
        std::string series = std::to_string(i % kSeries);
        counters->WithLabelValues({series, "a"}).Inc();
        // Halves are exact in binary, so the total of 320000 * 0.5 = 160000 can be compared
        // without a tolerance.
        counters->WithLabelValues({"shared", "b"}).Add(0.5);
        plain->Inc();
        // Odd threads add and even threads subtract, so the final 0 depends on kThreads being
        // even.
        gauge->Add(t % 2 ? 1 : -1);
        hist->WithLabelValues({"x"}).Observe(i % 3);
      }
    });
  }
  for (auto& w : workers) w.join();
  done = true;
  gatherer.join();

  // Forty numbered series of kind "a" plus the one labelled "shared", "b".
  EXPECT_EQ(counters->SeriesCount(), size_t(kSeries + 1));
  // Since 20000 is a multiple of 40, a thread hits each series 500 times, and 16 threads make
  // 8000.
  for (int s = 0; s < kSeries; ++s)
    EXPECT_EQ(counters->WithLabelValues({std::to_string(s), "a"}).Value(), kThreads * kIters / kSeries);
  EXPECT_EQ(counters->WithLabelValues({"shared", "b"}).Value(), kThreads * kIters * 0.5);
  EXPECT_EQ(plain->Value(), kThreads * kIters);
  EXPECT_EQ(gauge->Value(), 0);

  Sample s;
  hist->WithLabelValues({"x"}).Snapshot(s);
  EXPECT_EQ(s.sampleCount, uint64_t(kThreads * kIters));
  uint64_t upToOne = 0;
  double sum = 0;
  for (int i = 0; i < kIters; ++i) {
    // Bucket bounds are inclusive, so both 0 and 1 count towards the first bucket. Per thread that
    // is 6667 + 6667 = 13334 observations, and the sum is 6667 + 2 * 6666 = 19999.
    upToOne += i % 3 <= 1;
    sum += i % 3;
  }
  EXPECT_EQ(s.buckets[0].cumulativeCount, kThreads * upToOne);
  EXPECT_EQ(s.buckets[1].cumulativeCount, uint64_t(kThreads * kIters));
  EXPECT_EQ(s.sampleSum, kThreads * sum);
}

}  // namespace
}  // namespace metrics
