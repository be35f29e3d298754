// The closed-loop load driver of the benchmarks: N threads call fn back to
// back for a while; rate, latency percentiles, errors and CPU per call come
// back. Rounds of several drivers are interleaved by the callers so that load
// from elsewhere on the machine hits every side alike.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace benchsupport {

struct LoadStats {
  size_t calls = 0;
  double rate = 0;  // calls per second
  double p50us = 0, p99us = 0;
  double cpuUsPerCall = 0;    // this process (user + system)
  double extraCpuUsPerCall = 0;  // what extraCpuSeconds counted, per call
  size_t errors = 0;
};

// fn returns false for a failed call. extraCpuSeconds, when set, reads the
// CPU seconds of other processes (measured before and after).
LoadStats Drive(int threads, int seconds, const std::function<bool()>& fn,
                const std::function<double()>& extraCpuSeconds = {});

// User + system CPU seconds of this process.
double SelfCpuSeconds();

double Median(std::vector<double> v);

}  // namespace benchsupport
