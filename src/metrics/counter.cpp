/*
 * Keeps a counter as a set of cells so that threads on different stripes do not contend. Whole
 * amounts go to a cell's integer and others to its double bits, and Value() sums both over the
 * cells.
 */
#include "metrics/counter.h"

#include <bit>
#include <cmath>
#include <stdexcept>

namespace metrics {

// Cells are picked by a bitwise and with this mask, so StripeCount() must be a power of two for
// the whole array to be used.
Counter::Counter()
    : cells_(new Cell[internal::StripeCount()]),
      mask_(static_cast<unsigned>(internal::StripeCount() - 1)) {}

void Counter::Add(double v) {
  if (v < 0) throw std::invalid_argument("counter cannot decrease in value");
  // Whole numbers (the common case) take the plain integer add.
  if (v == std::floor(v) && v < 9007199254740992.0) {
    cell().ints.fetch_add(static_cast<uint64_t>(v), std::memory_order_relaxed);
    return;
  }
  auto& bits = cell().floatBits;
  uint64_t old = bits.load(std::memory_order_relaxed);
  // A failed exchange reloads old, so the sum is recomputed from the latest value.
  while (!bits.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v),
                                     std::memory_order_relaxed)) {
  }
}

double Counter::Value() const {
  uint64_t ints = 0;
  double fractions = 0;
  // mask_ is the cell count less one, hence the inclusive bound.
  for (unsigned i = 0; i <= mask_; ++i) {
    ints += cells_[i].ints.load(std::memory_order_relaxed);
    fractions += std::bit_cast<double>(cells_[i].floatBits.load(std::memory_order_relaxed));
  }
  return static_cast<double>(ints) + fractions;
}

CounterVec::CounterVec(const Opts& opts, std::vector<std::string> labelNames)
    : Vec(opts, std::move(labelNames), MetricType::Counter) {}

CounterMetric::CounterMetric(const Opts& opts) : Single(opts, MetricType::Counter) {}

std::shared_ptr<CounterMetric> NewCounter(const Opts& opts) { return std::make_shared<CounterMetric>(opts); }

std::shared_ptr<CounterVec> NewCounterVec(const Opts& opts, std::vector<std::string> labelNames) {
  return std::make_shared<CounterVec>(opts, std::move(labelNames));
}

}  // namespace metrics
