// Counters: values that only go up (requests served, bytes sent).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "metrics/family.h"
#include "metrics/striping.h"

namespace metrics {

// One counter series. Safe for concurrent use; Inc() is a single relaxed
// atomic add on a cell owned by the calling thread's stripe.
class Counter {
 public:
  Counter();
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Inc() { cell().ints.fetch_add(1, std::memory_order_relaxed); }
  // Adds v; a negative v is a programming error (std::invalid_argument).
  void Add(double v);
  double Value() const;

 private:
  struct alignas(64) Cell {
    std::atomic<uint64_t> ints{0};       // whole-number increments
    std::atomic<uint64_t> floatBits{0};  // fractional additions, as double bits
  };
  Cell& cell() { return cells_[internal::ThreadStripe() & mask_]; }

  std::unique_ptr<Cell[]> cells_;
  unsigned mask_;
};

// A counter family with variable labels; series appear on first use.
class CounterVec final : public internal::Vec<Counter> {
 public:
  CounterVec(const Opts& opts, std::vector<std::string> labelNames);

 protected:
  std::unique_ptr<Counter> makeSeries() const override { return std::make_unique<Counter>(); }
  void fill(const Counter& c, Sample& out) const override { out.value = c.Value(); }
};

// A counter family with one unlabelled series, exported from the start.
class CounterMetric final : public internal::Single<Counter>, public Counter {
 public:
  explicit CounterMetric(const Opts& opts);

 protected:
  void fill(Sample& out) const override { out.value = Value(); }
};

std::shared_ptr<CounterMetric> NewCounter(const Opts& opts);
std::shared_ptr<CounterVec> NewCounterVec(const Opts& opts, std::vector<std::string> labelNames);

}  // namespace metrics
