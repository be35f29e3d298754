// Profiling set-up at process start: environment switches, rates, and the
// background HTTP server on all interfaces. The endpoints expose program
// internals; operators should firewall the port.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace profiling {

struct ProfilerSettings {
  bool enabled = false;
  std::string port;
  // The profiles show the command line and memory of the process: served on
  // the loopback interface unless PLUMA_PROFILING_ADDRESS names another
  // (0.0.0.0 for all interfaces).
  std::string address;
  int64_t blockRate = 0;
  int64_t mutexRate = 0;
};

// Reads the environment (logging the deprecation and parse warnings).
ProfilerSettings profilerSettings(std::string_view pluginId);

// Never fails start-up: problems are only logged.
void SetupProfiler(std::string_view pluginId);

}  // namespace profiling
