// Heap sampling: about one allocation per `rate` allocated bytes is
// recorded with its call stack and object size, and tracked until freed.
// It needs the tcmalloc allocator's hooks, present when the process runs on
// tcmalloc (profiling/allocator.h); sanitizer builds use the sanitizer's
// allocator instead and have no heap profile.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "profiling/delta/delta.h"

namespace profiling {

inline constexpr int64_t kDefaultHeapSampleRate = 512 * 1024;

// Nil when heap profiles can be served; otherwise why not.
base::Error HeapProfilingAvailable();
// Installs the allocation hooks (once); later calls change nothing.
base::Error StartHeapSampling(int64_t rate = kDefaultHeapSampleRate);
int64_t HeapSampleRate();
std::vector<delta::HeapRecord> HeapSnapshot();

}  // namespace profiling
