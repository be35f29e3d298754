// Delta profiles: each call reports what changed since the previous call of
// the same kind, so that periodic scrapers receive increments, not totals.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "profiling/pprof/builder.h"

namespace delta {

// One heap bucket: a call stack and an object size, with cumulative
// allocation counts and current in-use counts of the sampled objects.
struct HeapRecord {
  std::vector<uint64_t> stack;
  int64_t objectSize = 0;
  int64_t allocObjects = 0;
  int64_t allocBytes = 0;
  int64_t inuseObjects = 0;
  int64_t inuseBytes = 0;
};

// One contention bucket: a call stack (and profiler labels) with cumulative
// counts and delay in nanoseconds.
struct ContentionRecord {
  std::vector<uint64_t> stack;
  std::vector<pprof::StringLabel> labels;
  int64_t count = 0;
  int64_t delayNanos = 0;
};

// Scales sampled (count, bytes) up for a sampling period of rate bytes:
// an object of size s is sampled with probability 1 - exp(-s/rate).
std::pair<int64_t, int64_t> ScaleHeapSample(int64_t count, int64_t bytes, int64_t rate);

class HeapProfiler {
 public:
  // Builds the delta heap profile from the current cumulative records.
  pprof::ProfileBuilder Profile(const std::vector<HeapRecord>& records, int64_t rate);

 private:
  std::mutex mu_;  // serialises calls; guards prev_
  std::map<std::pair<std::vector<uint64_t>, int64_t>, std::pair<int64_t, int64_t>> prev_;
};

class ContentionProfiler {
 public:
  pprof::ProfileBuilder Profile(const std::vector<ContentionRecord>& records);

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<int64_t, int64_t>> prev_;
};

// Whole (non-delta) profiles of the same records.
pprof::ProfileBuilder HeapTotals(const std::vector<HeapRecord>& records, int64_t rate);
pprof::ProfileBuilder ContentionTotals(const std::vector<ContentionRecord>& records);

}  // namespace delta
