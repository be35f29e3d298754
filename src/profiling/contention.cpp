/*
 * Samples waits into two process-wide tables, one for blocking and one for lock contention, each
 * switched on by its own atomic rate. A wait comes from Mutex::lock or from a public Record
 * function, passes the sampling test, and is added to the record for its stack and labels. Totals
 * only grow; snapshots copy them without resetting, which the delta profilers depend on.
 */
#include "profiling/contention.h"

#include <execinfo.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>

#include "profiling/spanprofiler/labels.h"

namespace profiling {
namespace {

std::atomic<int64_t> blockRate{0};
std::atomic<int64_t> mutexFraction{0};

struct table {
  // A plain std::mutex, because a profiled Mutex here would call back into record while recording
  // its own wait.
  std::mutex mu;
  std::map<std::string, delta::ContentionRecord> records;  // by stack and labels
};

table& blockTable() {
  // Never deleted, so a lock contended during static destruction can still be recorded.
  static table* t = new table();
  return *t;
}
table& mutexTable() {
  static table* t = new table();
  return *t;
}

double uniform() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0, 1)(gen);
}

// skip: frames of the recorder itself (record and its callers up to the
// public entry point), which are never inlined so the count holds.
__attribute__((noinline)) void record(table& t, int64_t count, int64_t delay, int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  delta::ContentionRecord r;
  for (int i = skip; i < n; ++i) r.stack.push_back(reinterpret_cast<uint64_t>(frames[i]));
  if (auto labels = spanprofiler::ThreadLabels())
    for (const auto& l : *labels) r.labels.push_back({l.key, l.value});
  // The raw bytes of the addresses, followed by the labels in order, decide which waits share a
  // record.
  std::string key(reinterpret_cast<const char*>(r.stack.data()), r.stack.size() * sizeof(uint64_t));
  for (const auto& l : r.labels) key += '\0' + l.key + '\0' + l.value;
  std::lock_guard<std::mutex> g(t.mu);
  // A new record starts with zero totals, so the additions below serve both the new and the
  // existing case.
  auto [it, fresh] = t.records.try_emplace(std::move(key), std::move(r));
  it->second.count += count;
  it->second.delayNanos += delay;
}

std::vector<delta::ContentionRecord> snapshot(table& t) {
  std::lock_guard<std::mutex> g(t.mu);
  std::vector<delta::ContentionRecord> out;
  out.reserve(t.records.size());
  for (const auto& [k, r] : t.records) out.push_back(r);
  return out;
}

}  // namespace

void SetBlockProfileRate(int64_t rate) { blockRate.store(rate < 0 ? 0 : rate); }
int64_t BlockProfileRate() { return blockRate.load(); }

int64_t SetMutexProfileFraction(int64_t n) {
  if (n < 0) return mutexFraction.load();
  return mutexFraction.exchange(n);
}

namespace {

__attribute__((noinline)) void recordBlocking(int64_t delay, int skip) {
  int64_t rate = blockRate.load(std::memory_order_relaxed);
  if (rate <= 0 || delay <= 0) return;
  // With a rate of 1000, a 3000 ns wait is stored as it is, while a 250 ns wait is kept one time
  // in four and stored as 4 events totalling 1000 ns.
  if (delay >= rate) {
    record(blockTable(), 1, delay, skip);
  } else if (uniform() * static_cast<double>(rate) < static_cast<double>(delay)) {
    // A short wait stands for rate/delay waits like it.
    record(blockTable(), rate / delay, rate, skip);
  }
}

__attribute__((noinline)) void recordMutex(int64_t delay, int skip) {
  int64_t n = mutexFraction.load(std::memory_order_relaxed);
  if (n <= 0 || delay <= 0) return;
  // With n = 4, a kept wait of 100 ns is stored as 4 events and 400 ns, making up for the ones
  // dropped.
  if (n == 1 || uniform() * static_cast<double>(n) < 1) record(mutexTable(), n, delay * n, skip);
}

}  // namespace

// The 3 skips record, recordBlocking and this function, so the stack starts at the caller; another
// call layer would need a higher number.
__attribute__((noinline)) void RecordBlocking(int64_t delay) { recordBlocking(delay, 3); }
__attribute__((noinline)) void RecordMutexContention(int64_t delay) { recordMutex(delay, 3); }

std::vector<delta::ContentionRecord> BlockSnapshot() { return snapshot(blockTable()); }
std::vector<delta::ContentionRecord> MutexSnapshot() { return snapshot(mutexTable()); }

__attribute__((noinline)) void Mutex::lock() {
  if (mu_.try_lock()) return;
  // With both profiles off, a contended lock costs no clock reads.
  bool watched = blockRate.load(std::memory_order_relaxed) > 0 || mutexFraction.load(std::memory_order_relaxed) > 0;
  if (!watched) {
    mu_.lock();
    return;
  }
  auto start = std::chrono::steady_clock::now();
  mu_.lock();
  int64_t delay =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  recordBlocking(delay, 3);
  recordMutex(delay, 3);
}

}  // namespace profiling
