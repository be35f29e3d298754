#include "profiling/delta/delta.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace delta {
namespace {

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

pprof::ProfileBuilder heapBuilder(int64_t rate) {
  pprof::ProfileBuilder b({{"alloc_objects", "count"}, {"alloc_space", "bytes"}, {"inuse_objects", "count"},
                           {"inuse_space", "bytes"}},
                          {"space", "bytes"}, rate);
  b.SetTime(nowNanos(), 0);
  return b;
}

pprof::ProfileBuilder contentionBuilder() {
  pprof::ProfileBuilder b({{"contentions", "count"}, {"delay", "nanoseconds"}}, {"contentions", "count"}, 1);
  b.SetTime(nowNanos(), 0);
  return b;
}

// Labels are part of the key, so the same stack under different labels keeps separate previous
// values. The order of the labels matters.
std::string contentionKey(const ContentionRecord& r) {
  std::string k(reinterpret_cast<const char*>(r.stack.data()), r.stack.size() * sizeof(uint64_t));
  for (const auto& l : r.labels) {
    k += '\0';
    k += l.key;
    k += '\0';
    k += l.value;
  }
  return k;
}

void addContention(pprof::ProfileBuilder& b, std::vector<ContentionRecord> out) {
  std::stable_sort(out.begin(), out.end(),
                   [](const ContentionRecord& x, const ContentionRecord& y) { return x.delayNanos > y.delayNanos; });
  for (const auto& r : out) b.AddSample(r.stack, {r.count, r.delayNanos}, r.labels);
}

}  // namespace

std::pair<int64_t, int64_t> ScaleHeapSample(int64_t count, int64_t bytes, int64_t rate) {
  // Also covers negative differences, which are reported as zero, and avoids dividing by a zero
  // count.
  if (count <= 0 || bytes <= 0) return {0, 0};
  if (rate <= 1) return {count, bytes};
  double avg = static_cast<double>(bytes) / static_cast<double>(count);
  // Ten objects of 100 bytes at a rate of 100 give an average of 100 and a scale of about 1.58, so
  // {10, 1000} becomes {15, 1581} after truncation.
  double scale = 1 / (1 - std::exp(-avg / static_cast<double>(rate)));
  return {static_cast<int64_t>(static_cast<double>(count) * scale),
          static_cast<int64_t>(static_cast<double>(bytes) * scale)};
}

pprof::ProfileBuilder HeapProfiler::Profile(const std::vector<HeapRecord>& records, int64_t rate) {
  std::lock_guard<std::mutex> g(mu_);
  pprof::ProfileBuilder b = heapBuilder(rate);
  for (const auto& r : records) {
    auto key = std::make_pair(r.stack, r.objectSize);
    // A bucket seen for the first time starts at {0, 0}, so its first delta is its whole total.
    // Each bucket should occur once per call, because the stored values are replaced at every
    // record.
    auto& prev = prev_[key];
    int64_t allocObjects = r.allocObjects - prev.first, allocBytes = r.allocBytes - prev.second;
    prev = {r.allocObjects, r.allocBytes};
    // The difference is taken on raw values and scaled afterwards; prev_ must therefore hold
    // unscaled numbers.
    auto [ao, ab] = ScaleHeapSample(allocObjects, allocBytes, rate);
    // In-use figures describe the present state, so they are reported whole and not as a
    // difference.
    auto [io, ib] = ScaleHeapSample(r.inuseObjects, r.inuseBytes, rate);
    if (ao == 0 && ab == 0 && io == 0 && ib == 0) continue;
    b.AddSample(r.stack, {ao, ab, io, ib});
  }
  return b;
}

pprof::ProfileBuilder ContentionProfiler::Profile(const std::vector<ContentionRecord>& records) {
  std::lock_guard<std::mutex> g(mu_);
  pprof::ProfileBuilder b = contentionBuilder();
  std::vector<ContentionRecord> out;
  for (const auto& r : records) {
    auto& prev = prev_[contentionKey(r)];
    // The copy carries the stack and labels along; only the two numbers are replaced by
    // differences.
    ContentionRecord d = r;
    d.count = r.count - prev.first;
    d.delayNanos = r.delayNanos - prev.second;
    prev = {r.count, r.delayNanos};
    // Unchanged buckets are left out, so a quiet interval gives a profile without samples.
    if (d.count == 0 && d.delayNanos == 0) continue;
    out.push_back(std::move(d));
  }
  addContention(b, std::move(out));
  return b;
}

pprof::ProfileBuilder HeapTotals(const std::vector<HeapRecord>& records, int64_t rate) {
  pprof::ProfileBuilder b = heapBuilder(rate);
  for (const auto& r : records) {
    auto [ao, ab] = ScaleHeapSample(r.allocObjects, r.allocBytes, rate);
    auto [io, ib] = ScaleHeapSample(r.inuseObjects, r.inuseBytes, rate);
    if (ao == 0 && ab == 0 && io == 0 && ib == 0) continue;
    b.AddSample(r.stack, {ao, ab, io, ib});
  }
  return b;
}

pprof::ProfileBuilder ContentionTotals(const std::vector<ContentionRecord>& records) {
  pprof::ProfileBuilder b = contentionBuilder();
  addContention(b, records);
  return b;
}

}  // namespace delta
