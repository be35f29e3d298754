/*
 * Runs a callback from several threads for a set time and turns the timings into summary figures.
 * Each worker writes only to its own slots, and the slots are merged after the threads are joined,
 * so the loop needs no lock. CPU time is read before the threads start and after they end, and the
 * difference is spread over the calls.
 */
#include "common/load_driver.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace benchsupport {

double SelfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // For an even count this is the upper of the two middle values: 1, 2, 3, 4 gives 3.
  return v.empty() ? 0.0 : v[v.size() / 2];
}

LoadStats Drive(int threads, int seconds, const std::function<bool()>& fn,
                const std::function<double()>& extraCpuSeconds) {
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> lat(static_cast<size_t>(threads));
  std::vector<size_t> errs(static_cast<size_t>(threads));
  std::vector<std::thread> ts;
  double cpu0 = SelfCpuSeconds(), extra0 = extraCpuSeconds ? extraCpuSeconds() : 0;
  auto start = Clock::now();
  // The index is captured by value, since the loop variable moves on while the thread runs.
  for (size_t i = 0; i < static_cast<size_t>(threads); ++i)
    ts.emplace_back([&, i] {
      // Room for 200000 samples up front keeps vector growth out of the loop until then.
      lat[i].reserve(200000);
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        bool ok = fn();
        lat[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!ok) ++errs[i];
      }
    });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  // Read after the joins: workers check stop only between calls, so calls in flight still finish
  // and are counted, and their time must be in the divisor.
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = SelfCpuSeconds() - cpu0, extra = extraCpuSeconds ? extraCpuSeconds() - extra0 : 0;
  std::vector<double> all;
  LoadStats s;
  for (size_t i = 0; i < lat.size(); ++i) {
    all.insert(all.end(), lat[i].begin(), lat[i].end());
    s.errors += errs[i];
  }
  std::sort(all.begin(), all.end());
  s.calls = all.size();
  s.rate = static_cast<double>(all.size()) / elapsed;
  if (!all.empty()) {
    double n = static_cast<double>(all.size());
    s.cpuUsPerCall = cpu * 1e6 / n;
    s.extraCpuUsPerCall = extra * 1e6 / n;
    s.p50us = all[all.size() / 2];
    // With 1000 samples this is index 990 of the sorted list.
    s.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return s;
}

}  // namespace benchsupport
