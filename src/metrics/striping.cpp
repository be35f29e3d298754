/*
 * Picks the number of cells and hands out thread slots from one shared counter.
 */
#include "metrics/striping.h"

#include <atomic>
#include <thread>

namespace metrics::internal {

size_t StripeCount() {
  static const size_t n = [] {
    size_t hw = std::thread::hardware_concurrency();
    // Doubling gives 8 for 6 hardware threads, 16 for 64, and 1 when the count is unknown (0).
    size_t stripes = 1;
    while (stripes < hw && stripes < 16) stripes *= 2;
    return stripes;
  }();
  return n;
}

unsigned threadStripeSlow() {
  static std::atomic<unsigned> next{0};
  // Never 0, which marks "unassigned".
  return next.fetch_add(1, std::memory_order_relaxed) % 0x40000000u + 1;
}

}  // namespace metrics::internal
