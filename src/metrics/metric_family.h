// The gathered form of metrics: what collectors produce at gather time and
// what the text exposition writes. Plain values, no synchronisation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace metrics {

enum class MetricType { Counter, Gauge, Histogram, Untyped };

// "counter", "gauge", "histogram", "untyped" — the TYPE line's word.
const char* MetricTypeName(MetricType t);

struct LabelPair {
  std::string name{};
  std::string value{};
  bool operator==(const LabelPair&) const = default;
};

struct Bucket {
  double upperBound = 0;
  uint64_t cumulativeCount = 0;
};

// One series of a family. Counters and gauges use `value`; histograms use
// `sampleCount`, `sampleSum` and `buckets` (cumulative, ascending bounds,
// without the implicit +Inf bucket, whose count is `sampleCount`).
struct Sample {
  std::vector<LabelPair> labels{};  // sorted by label name
  double value = 0;
  uint64_t sampleCount = 0;
  double sampleSum = 0;
  std::vector<Bucket> buckets{};
};

struct MetricFamily {
  std::string name{};
  std::string help{};
  MetricType type = MetricType::Untyped;
  std::vector<Sample> samples{};  // Gather sorts them by label values
};

}  // namespace metrics
