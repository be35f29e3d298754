/*
 * Stores a gauge as the bits of a double in one atomic integer. Set overwrites the bits, while
 * Add, which Inc, Dec and Sub go through, retries until its sum lands on an unchanged value.
 */
#include "metrics/gauge.h"

#include <bit>
#include <chrono>

namespace metrics {

void Gauge::Set(double v) { bits_.store(std::bit_cast<uint64_t>(v), std::memory_order_relaxed); }

void Gauge::Add(double v) {
  uint64_t old = bits_.load(std::memory_order_relaxed);
  // On failure old receives the current bits, so a concurrent update is added to and not
  // overwritten.
  while (!bits_.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v),
                                      std::memory_order_relaxed)) {
  }
}

void Gauge::SetToCurrentTime() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // A double duration counts seconds with their fraction, so 1500 ms gives 1.5.
  Set(std::chrono::duration<double>(now).count());
}

double Gauge::Value() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }

GaugeVec::GaugeVec(const Opts& opts, std::vector<std::string> labelNames)
    : Vec(opts, std::move(labelNames), MetricType::Gauge) {}

GaugeMetric::GaugeMetric(const Opts& opts) : Single(opts, MetricType::Gauge) {}

std::shared_ptr<GaugeMetric> NewGauge(const Opts& opts) { return std::make_shared<GaugeMetric>(opts); }

std::shared_ptr<GaugeVec> NewGaugeVec(const Opts& opts, std::vector<std::string> labelNames) {
  return std::make_shared<GaugeVec>(opts, std::move(labelNames));
}

}  // namespace metrics
