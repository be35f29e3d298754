// Gauges: values that go up and down (active instances, open connections).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "metrics/family.h"

namespace metrics {

// One gauge series; safe for concurrent use.
class Gauge {
 public:
  Gauge() = default;
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void Set(double v);
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double v);
  void Sub(double v) { Add(-v); }
  // Sets the gauge to the current Unix time in seconds.
  void SetToCurrentTime();
  double Value() const;

 private:
  std::atomic<uint64_t> bits_{0};  // the value's double bits (0 is 0.0)
};

class GaugeVec final : public internal::Vec<Gauge> {
 public:
  GaugeVec(const Opts& opts, std::vector<std::string> labelNames);

 protected:
  std::unique_ptr<Gauge> makeSeries() const override { return std::make_unique<Gauge>(); }
  void fill(const Gauge& g, Sample& out) const override { out.value = g.Value(); }
};

// A gauge family with one unlabelled series, exported from the start.
class GaugeMetric final : public internal::Single<Gauge>, public Gauge {
 public:
  explicit GaugeMetric(const Opts& opts);

 protected:
  void fill(Sample& out) const override { out.value = Value(); }
};

std::shared_ptr<GaugeMetric> NewGauge(const Opts& opts);
std::shared_ptr<GaugeVec> NewGaugeVec(const Opts& opts, std::vector<std::string> labelNames);

}  // namespace metrics
