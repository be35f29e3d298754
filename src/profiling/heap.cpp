/*
 * Samples allocations through hooks and keeps, per call stack and object size, running totals of
 * what was allocated and what is still in use. Starting the sampler resolves the allocator's entry
 * points, publishes the shared state and only then installs the hooks. The allocation hook counts
 * bytes down per thread; once they are used up it files the object under a bucket and remembers
 * its address, so that the free hook can find that bucket again. A snapshot reads the counters of
 * the buckets. Sanitizer builds get stubs that report the profile as unavailable.
 */
#include "profiling/heap.h"

#include <atomic>
#include <cmath>
#include <mutex>

#if !defined(PLUMA_SANITIZED)
#include <dlfcn.h>
#include <gperftools/malloc_hook_c.h>

#include <unordered_map>
#endif

namespace profiling {

#if defined(PLUMA_SANITIZED)

base::Error HeapProfilingAvailable() {
  return base::Error::New("heap profiling is not available in this build: the sanitizer owns the allocator");
}
base::Error StartHeapSampling(int64_t) { return HeapProfilingAvailable(); }
int64_t HeapSampleRate() { return 0; }
std::vector<delta::HeapRecord> HeapSnapshot() { return {}; }

#else

namespace {

// tcmalloc is not linked: it is present only in a process started with it
// preloaded (profiling/allocator.h), so its entry points are looked up.
struct tcmallocApi {
  int (*getNumericProperty)(const char*, size_t*) = nullptr;
  int (*addNewHook)(MallocHook_NewHook) = nullptr;
  int (*addDeleteHook)(MallocHook_DeleteHook) = nullptr;
  int (*getCallerStackTrace)(void**, int, int) = nullptr;
};

template <typename F>
void lookup(F& f, const char* name) {
  // dlsym yields null for a name that no loaded object defines; HeapProfilingAvailable tests for
  // that null.
  f = reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

const tcmallocApi& tcmalloc() {
  static const tcmallocApi api = [] {
    tcmallocApi a;
    lookup(a.getNumericProperty, "MallocExtension_GetNumericProperty");
    lookup(a.addNewHook, "MallocHook_AddNewHook");
    lookup(a.addDeleteHook, "MallocHook_AddDeleteHook");
    lookup(a.getCallerStackTrace, "MallocHook_GetCallerStackTrace");
    return a;
  }();
  return api;
}

// Resolved before the hooks are installed; the hooks read it unlocked.
int (*getCallerStackTrace)(void**, int, int) = nullptr;

constexpr int kMaxDepth = 64;
constexpr int kShards = 64;

// stack and size are set under bucketsMu before anyone else can see the bucket and never change,
// so they are read without the lock. The counters change outside it and are therefore atomic.
struct bucket {
  std::vector<uint64_t> stack;
  int64_t size = 0;
  std::atomic<int64_t> allocObjects{0}, allocBytes{0}, inuseObjects{0}, inuseBytes{0};
};

struct bucketKey {
  std::vector<uint64_t> stack;
  int64_t size;
  bool operator==(const bucketKey&) const = default;
};
struct bucketHash {
  size_t operator()(const bucketKey& k) const {
    size_t h = std::hash<int64_t>()(k.size);
    for (uint64_t pc : k.stack) h = h * 1000003u ^ std::hash<uint64_t>()(pc);
    return h;
  }
};

// Spin lock: the hooks run inside malloc, where a blocking lock that
// itself allocates is not an option.
struct spinLock {
  std::atomic_flag f = ATOMIC_FLAG_INIT;
  void lock() {
    while (f.test_and_set(std::memory_order_acquire)) {
    }
  }
  void unlock() { f.clear(std::memory_order_release); }
};

struct shard {
  spinLock mu;
  std::unordered_map<const void*, bucket*> live;
};

struct state {
  spinLock bucketsMu;
  std::unordered_map<bucketKey, bucket*, bucketHash> buckets;  // buckets are never freed
  shard shards[kShards];
  // Sampled objects not yet freed; at zero onDelete returns without taking a shard lock.
  std::atomic<int64_t> liveCount{0};
  int64_t rate = kDefaultHeapSampleRate;
};

state* st = nullptr;
std::once_flag started;
base::Error startError;

// Set while a hook does its own work, so that allocations and frees made by that work return at
// once instead of recursing or retaking a spin lock.
thread_local bool inHook = false;
thread_local int64_t untilSample = 0;
thread_local uint64_t rng = 0;

// Exponentially distributed distance to the next sample (mean: rate).
int64_t nextSample() {
  // Xorshift never leaves zero, so the seed is forced odd. The thread-local address makes it
  // differ between threads alive at the same time.
  if (rng == 0) rng = reinterpret_cast<uint64_t>(&rng) * 0x9e3779b97f4a7c15ULL | 1;
  rng ^= rng << 13;
  rng ^= rng >> 7;
  rng ^= rng << 17;
  double u = (static_cast<double>(rng >> 11) + 1) / 9007199254740993.0;
  // With u = 0.5 and a rate of 524288 the distance is 363408 + 1 = 363409 bytes. The added 1 keeps
  // the result positive, because 0 marks a thread that has no distance yet.
  return static_cast<int64_t>(-std::log(u) * static_cast<double>(st->rate)) + 1;
}

// Aligned addresses hardly vary in their low four bits, so these are dropped: 0x1230 gives 0x123 =
// 291, and 291 % 64 picks shard 35.
shard& shardOf(const void* p) { return st->shards[(reinterpret_cast<uintptr_t>(p) >> 4) % kShards]; }

void onNew(const void* ptr, size_t size) {
  if (!ptr || inHook) return;
  if (untilSample == 0) {
    inHook = true;
    untilSample = nextSample();
    inHook = false;
  }
  // With 100 bytes left, a 4096-byte object brings this to -3996 and is sampled once; the
  // overshoot is dropped when the next distance is drawn.
  untilSample -= static_cast<int64_t>(size);
  if (untilSample > 0) return;
  inHook = true;
  untilSample = nextSample();
  void* frames[kMaxDepth];
  int n = getCallerStackTrace(frames, kMaxDepth, 0);
  bucketKey key{{}, static_cast<int64_t>(size)};
  key.stack.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) key.stack.push_back(reinterpret_cast<uint64_t>(frames[i]));
  bucket* b;
  {
    std::lock_guard<spinLock> g(st->bucketsMu);
    auto& slot = st->buckets[key];
    if (!slot) {
      slot = new bucket();
      slot->stack = key.stack;
      slot->size = key.size;
    }
    b = slot;
  }
  b->allocObjects.fetch_add(1, std::memory_order_relaxed);
  b->allocBytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
  b->inuseObjects.fetch_add(1, std::memory_order_relaxed);
  b->inuseBytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
  {
    shard& s = shardOf(ptr);
    std::lock_guard<spinLock> g(s.mu);
    s.live[ptr] = b;
  }
  st->liveCount.fetch_add(1, std::memory_order_relaxed);
  inHook = false;
}

void onDelete(const void* ptr) {
  if (!ptr || inHook || st->liveCount.load(std::memory_order_relaxed) == 0) return;
  inHook = true;
  bucket* b = nullptr;
  {
    shard& s = shardOf(ptr);
    std::lock_guard<spinLock> g(s.mu);
    auto it = s.live.find(ptr);
    if (it != s.live.end()) {
      b = it->second;
      s.live.erase(it);
    }
  }
  if (b) {
    st->liveCount.fetch_sub(1, std::memory_order_relaxed);
    b->inuseObjects.fetch_sub(1, std::memory_order_relaxed);
    // The size is part of the bucket key, so the bucket's size equals this object's, which the
    // hook is not told.
    b->inuseBytes.fetch_sub(b->size, std::memory_order_relaxed);
  }
  inHook = false;
}

}  // namespace

base::Error HeapProfilingAvailable() {
  size_t v = 0;
  const tcmallocApi& api = tcmalloc();
  // The null tests must come first, since the property call goes through one of these pointers.
  if (!api.getNumericProperty || !api.addNewHook || !api.addDeleteHook || !api.getCallerStackTrace ||
      !api.getNumericProperty("generic.current_allocated_bytes", &v))
    return base::Error::New("heap profiling is not available: the process does not use the tcmalloc allocator");
  return {};
}

base::Error StartHeapSampling(int64_t rate) {
  // The outcome of the first call is stored, so later calls return it whatever rate they pass.
  std::call_once(started, [rate] {
    startError = HeapProfilingAvailable();
    if (startError) return;
    auto* s = new state();
    s->rate = rate > 0 ? rate : kDefaultHeapSampleRate;
    // This and the stack function must be set before the hooks go in: another thread may enter a
    // hook at once, and the hooks use both without a check.
    st = s;
    getCallerStackTrace = tcmalloc().getCallerStackTrace;
    if (!tcmalloc().addNewHook(onNew) || !tcmalloc().addDeleteHook(onDelete))
      startError = base::Error::New("heap profiling: cannot install the allocation hooks");
  });
  return startError;
}

int64_t HeapSampleRate() { return st ? st->rate : 0; }

std::vector<delta::HeapRecord> HeapSnapshot() {
  std::vector<delta::HeapRecord> out;
  if (!st) return out;
  std::vector<bucket*> all;
  {
    // Copy the pointers first: building records allocates, and the hooks
    // would then wait for this lock.
    bool prev = inHook;
    inHook = true;
    {
      std::lock_guard<spinLock> g(st->bucketsMu);
      // This allocates while bucketsMu is held. Without inHook, a sample taken here would spin
      // forever on the lock its own thread owns.
      all.reserve(st->buckets.size());
      for (auto& [k, b] : st->buckets) all.push_back(b);
    }
    inHook = prev;
  }
  out.reserve(all.size());
  // The pointers stay valid without the lock because buckets are never freed. The counters are
  // loaded one by one, so a record may catch an allocation half counted.
  for (bucket* b : all)
    out.push_back({b->stack, b->size, b->allocObjects.load(), b->allocBytes.load(), b->inuseObjects.load(),
                   b->inuseBytes.load()});
  return out;
}

#endif

}  // namespace profiling
