// Per-thread striping of hot counters: each thread updates its own
// cache-line-sized cell, so many threads incrementing one series do not
// fight over a single cache line. Readers add the cells up.
#pragma once

#include <cstddef>

namespace metrics::internal {

// Number of cells per striped value: the hardware threads rounded up to a
// power of two, at most 16. Fixed for the life of the process.
size_t StripeCount();

// This thread's cell index before masking; assigned round-robin on first use.
unsigned threadStripeSlow();
inline unsigned ThreadStripe() {
  static thread_local unsigned slot = 0;  // 0 = not yet assigned
  if (slot == 0) [[unlikely]]
    slot = threadStripeSlow();
  return slot;
}

}  // namespace metrics::internal
