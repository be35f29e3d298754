// Blocking and lock-contention recording for our own locks. Mutex is a
// drop-in std::mutex (usable with lock_guard, unique_lock and
// condition_variable_any) that records how long callers waited for it,
// into the block profile (sampled by blocked time) and the mutex profile
// (about one in n contention events), with the call stack and the calling
// thread's profiler labels.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "profiling/delta/delta.h"

namespace profiling {

// 0 disables; n > 0 samples blocking events at about n ns of blocked time.
void SetBlockProfileRate(int64_t rate);
int64_t BlockProfileRate();
// 0 disables; n > 0 reports about one in n events; negative only reads.
// Returns the previous fraction.
int64_t SetMutexProfileFraction(int64_t n);

// Records one wait of delayNanos observed by the caller.
void RecordBlocking(int64_t delayNanos);
void RecordMutexContention(int64_t delayNanos);

std::vector<delta::ContentionRecord> BlockSnapshot();
std::vector<delta::ContentionRecord> MutexSnapshot();

class Mutex {
 public:
  void lock();
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

}  // namespace profiling
