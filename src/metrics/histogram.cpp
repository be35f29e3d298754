/*
 * Turns bucket lists into shared, immutable bounds and records observations against them with
 * atomics instead of a lock. Constructors pass their list through MakeBucketBounds, and a
 * HistogramVec hands the one resulting vector to each series it makes. Observe adds to a single
 * bucket and then to the sum; Snapshot does the accumulation later, at gather time. Those two
 * updates are separate relaxed operations, so a concurrent snapshot can see an observation's count
 * without its value in the sum.
 */
#include "metrics/histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

#include "base/format.h"

namespace metrics {

const std::vector<double>& DefBuckets() {
  static const std::vector<double> b{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return b;
}

std::vector<double> LinearBuckets(double start, double width, int count) {
  if (count < 1) throw std::invalid_argument("LinearBuckets needs a positive count");
  std::vector<double> b;
  for (int i = 0; i < count; ++i) b.push_back(start + width * i);
  return b;
}

std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  if (count < 1) throw std::invalid_argument("ExponentialBuckets needs a positive count");
  if (start <= 0) throw std::invalid_argument("ExponentialBuckets needs a positive start value");
  if (factor <= 1) throw std::invalid_argument("ExponentialBuckets needs a factor greater than 1");
  std::vector<double> b;
  double v = start;
  for (int i = 0; i < count; ++i, v *= factor) b.push_back(v);
  return b;
}

BucketBounds MakeBucketBounds(std::vector<double> bounds, const std::string& metricName) {
  if (bounds.empty()) bounds = DefBuckets();
  if (std::isinf(bounds.back()) && bounds.back() > 0) bounds.pop_back();
  for (size_t i = 0; i < bounds.size(); ++i) {
    // The negated comparison refuses equal neighbours as well as descending ones. The NaN test is
    // needed for the first bound, which has no neighbour to be compared with.
    if (std::isnan(bounds[i]) || (i > 0 && !(bounds[i - 1] < bounds[i])))
      throw std::invalid_argument(
          base::Sprintf("histogram buckets must be in increasing order for metric %q", metricName));
  }
  return std::make_shared<const std::vector<double>>(std::move(bounds));
}

// The extra slot counts values above the last bound. bounds_ must stay declared ahead of counts_,
// because the array size is read from it.
Histogram::Histogram(BucketBounds bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<uint64_t>[bounds_->size() + 1]) {
  for (size_t i = 0; i <= bounds_->size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
  const auto& b = *bounds_;
  size_t i;
  if (b.size() < 32) {  // a short linear scan beats bisection here
    // NaN fails each comparison and so runs on to the +Inf slot, which v > b[i] would not do. With
    // bounds {1, 5}, the value 1 lands in slot 0, 3 in slot 1 and 7 in slot 2.
    i = 0;
    while (i < b.size() && !(v <= b[i])) ++i;
  } else {
    i = std::partition_point(b.begin(), b.end(), [v](double bound) { return !(v <= bound); }) - b.begin();
  }
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  uint64_t old = sumBits_.load(std::memory_order_relaxed);
  // A failed exchange reloads old, so the next try adds v to the current sum. The comparison is on
  // bits, so a sum that has become NaN still matches itself and the loop ends.
  while (!sumBits_.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v),
                                         std::memory_order_relaxed)) {
  }
}

void Histogram::Snapshot(Sample& out) const {
  const auto& b = *bounds_;
  out.buckets.resize(b.size());
  uint64_t cumulative = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    // Counts of 2, 3 and 1 over two bounds give buckets 2 and 5 and a sampleCount of 6.
    cumulative += counts_[i].load(std::memory_order_relaxed);
    out.buckets[i] = Bucket{b[i], cumulative};
  }
  out.sampleCount = cumulative + counts_[b.size()].load(std::memory_order_relaxed);
  out.sampleSum = std::bit_cast<double>(sumBits_.load(std::memory_order_relaxed));
}

HistogramVec::HistogramVec(const Opts& opts, std::vector<double> buckets, std::vector<std::string> labelNames)
    : Vec(opts, std::move(labelNames), MetricType::Histogram),
      bounds_(MakeBucketBounds(std::move(buckets), Desc().name())) {}

HistogramMetric::HistogramMetric(const Opts& opts, std::vector<double> buckets)
    : Single(opts, MetricType::Histogram),
      Histogram(MakeBucketBounds(std::move(buckets), BuildFQName(opts.ns, opts.subsystem, opts.name))) {}

std::shared_ptr<HistogramMetric> NewHistogram(const Opts& opts, std::vector<double> buckets) {
  return std::make_shared<HistogramMetric>(opts, std::move(buckets));
}

std::shared_ptr<HistogramVec> NewHistogramVec(const Opts& opts, std::vector<double> buckets,
                                              std::vector<std::string> labelNames) {
  return std::make_shared<HistogramVec>(opts, std::move(buckets), std::move(labelNames));
}

}  // namespace metrics
