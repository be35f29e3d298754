#include "base/memory_release.h"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace base {

namespace {

using Clock = std::chrono::steady_clock;

// Blocks at least this large are mapped on their own and unmapped when freed.
constexpr int kMmapThresholdBytes = 4 << 20;
// An arena whose free top grows past this gives it back when a block is freed.
constexpr int kTrimThresholdBytes = 8 << 20;

// After a request, the heap is trimmed at each of these delays. The first
// trim runs at once: the answer's frames are freed by then, and the work
// of giving their pages back is done while the call's message is still
// being sent, not after the call (a deadline that passes while a large
// answer is sent would otherwise see the process busy well after it). The
// later trims give back the buffers of the sent message (a trim is a few
// milliseconds of work).
constexpr std::chrono::milliseconds kTrimDelays[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(500),
                                                     std::chrono::milliseconds(3000)};

struct releaser {
  std::mutex mu;
  std::condition_variable wake;
  bool started = false;
  Clock::time_point requested;
  size_t generation = 0;
};

releaser& state() {
  static auto* r = new releaser;  // the thread uses it until the process ends
  return *r;
}

void runReleases() {
  auto& r = state();
  std::unique_lock<std::mutex> lock(r.mu);
  size_t seen = 0;
  while (true) {
    r.wake.wait(lock, [&] { return r.generation != seen; });
    seen = r.generation;
    for (auto delay : kTrimDelays) {
      // A newer request starts the delays again.
      if (r.wake.wait_until(lock, r.requested + delay, [&] { return r.generation != seen; })) break;
      lock.unlock();
      malloc_trim(0);
      lock.lock();
    }
    if (r.generation != seen) seen = r.generation - 1;  // serve the newer request
  }
}

}  // namespace

void LimitRetainedHeap() {
  mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
  mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
}

void ReleaseFreedMemorySoon() {
  auto& r = state();
  std::lock_guard<std::mutex> lock(r.mu);
  r.requested = Clock::now();
  r.generation++;
  if (!r.started) {
    r.started = true;
    std::thread(runReleases).detach();
  }
  r.wake.notify_one();
}

}  // namespace base
