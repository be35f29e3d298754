// Histograms: observations counted into buckets (request durations).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "metrics/family.h"

namespace metrics {

// 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10 (seconds).
const std::vector<double>& DefBuckets();
// count buckets: start, start+width, ... (count >= 1, else std::invalid_argument).
std::vector<double> LinearBuckets(double start, double width, int count);
// count buckets: start, start*factor, ... (start > 0, factor > 1, count >= 1).
std::vector<double> ExponentialBuckets(double start, double factor, int count);

// Bucket upper bounds of a histogram: strictly increasing, a trailing +Inf
// dropped (it is implicit); empty means DefBuckets(). Anything else is a
// programming error (std::invalid_argument).
using BucketBounds = std::shared_ptr<const std::vector<double>>;
BucketBounds MakeBucketBounds(std::vector<double> bounds, const std::string& metricName);

// One histogram series; safe for concurrent use. An observation is counted
// in the first bucket whose bound is >= the value (NaN goes to +Inf).
class Histogram {
 public:
  explicit Histogram(BucketBounds bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(double v);
  // Fills count, sum and cumulative buckets. The count is the sum of the
  // bucket counts read, so count and +Inf bucket always agree.
  void Snapshot(Sample& out) const;

 private:
  BucketBounds bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, +Inf last; not cumulative
  std::atomic<uint64_t> sumBits_{0};
};

class HistogramVec final : public internal::Vec<Histogram> {
 public:
  HistogramVec(const Opts& opts, std::vector<double> buckets, std::vector<std::string> labelNames);

 protected:
  std::unique_ptr<Histogram> makeSeries() const override { return std::make_unique<Histogram>(bounds_); }
  void fill(const Histogram& h, Sample& out) const override { h.Snapshot(out); }

 private:
  BucketBounds bounds_;
};

// A histogram family with one unlabelled series, exported from the start.
class HistogramMetric final : public internal::Single<Histogram>, public Histogram {
 public:
  HistogramMetric(const Opts& opts, std::vector<double> buckets);

 protected:
  void fill(Sample& out) const override { Snapshot(out); }
};

std::shared_ptr<HistogramMetric> NewHistogram(const Opts& opts, std::vector<double> buckets = {});
std::shared_ptr<HistogramVec> NewHistogramVec(const Opts& opts, std::vector<double> buckets,
                                              std::vector<std::string> labelNames);

}  // namespace metrics
