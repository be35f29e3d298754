// One plugin process under load: its data sources, its callers, the figures
// they collect, and the monitor that samples the process while they run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "hosted_plugin.h"
#include "pluginv2/backend.pb.h"

namespace e2ebench {

// The marker the good upstream answer carries among its headers; a framed
// answer holds it as a column name.
inline constexpr const char* kAnswerMarker = "X-Pluma-Bench";

// The good answer: an echo service's answer of about 1 KiB.
std::string AnswerBody();

// What the callers of one group saw.
struct GroupStats {
  uint64_t calls = 0;
  uint64_t ok = 0;            // frames that hold the framed answer
  uint64_t queryErrors = 0;   // the call answered, the query carries an error text
  uint64_t grpcFailures = 0;  // the call itself failed
  uint64_t malformed = 0;     // answered without error but without the expected frame
  std::vector<uint32_t> latencyUs;
  std::vector<uint32_t> okLatencyUs;
  std::map<std::string, uint64_t> messages;  // error texts (query and gRPC) with counts

  void Merge(GroupStats&& o);
  uint64_t failed() const { return calls - ok; }
};

// Latency percentile in milliseconds (q in [0,1]); 0 for no samples.
double PercentileMs(std::vector<uint32_t>& us, double q);

struct Sample {
  double seconds = 0;
  ProcSample proc;
  uint64_t calls = 0;   // in this interval
  uint64_t failed = 0;  // in this interval
};

// The data sources of one process: `affectedEvery` > 0 makes every n-th one
// (index % n == 0) query the "httpbin" service, which the process points at a
// faulty upstream, while the others query "postman_echo" (the good upstream).
// With 0 all are good and alternate between the two services.
struct ProcessPlan {
  std::string label;
  std::string plugin;
  std::map<std::string, std::string> env;
  int dataSources = 100;
  int affectedEvery = 0;
  int healthyCallers = 64;
  int affectedCallers = 0;
  double seconds = 60;
  double sampleEvery = 10;
  double callTimeout = 30;
  // Seconds the callers run before the measured run (not counted): pooled
  // connections, instances and tunnels are in place when it starts.
  double warmupSeconds = 0;
  // CPU seconds so far of helper processes that work for this process alone
  // (the floor's stunnel client); sampled when the measured run starts and ends.
  std::function<double()> helperCpu;
  // When set, every data source trusts this certificate (PEM, a secure
  // setting) for its service, so the upstream can be HTTPS.
  std::string trustedCertPEM;
  // The answer's frame is the upstream body itself (the floor plugin).
  bool rawAnswer = false;
  // When set, every data source enables the secure SOCKS proxy with these
  // credentials, and every request's plugin context carries hostConfig (the
  // host's configuration of that proxy).
  std::map<std::string, std::string> hostConfig;
  std::string socksUser, socksPassword;
  // When set, every data source caches its service's answers this long
  // (the service's "cache": {"ttl": ...}).
  std::string cacheTTL;
  // When set, the allocation counter library (alloc_counter.c) preloaded
  // into the process, which counts its allocations over the measured run.
  std::string allocCounter;
};

struct ProcessResult {
  std::string label;
  std::string startError;  // empty when the plugin started
  GroupStats healthy, affected;
  std::vector<Sample> samples;
  double cpuAtStart = 0;   // the process's CPU seconds when the callers started
  double helperCpuSeconds = 0;  // the helpers' CPU over the measured run
  double seconds = 0;      // measured run time
  bool diedDuringRun = false;
  int exitCode = -1;       // after Shutdown
  // Heap allocations and the bytes they asked for over the measured run
  // (with plan.allocCounter; -1 otherwise).
  double allocations = -1, allocatedBytes = -1;
  StderrSummary log;
};

// Starts the plugin, runs the callers for plan.seconds, shuts it down.
ProcessResult RunProcess(const ProcessPlan& plan);

}  // namespace e2ebench
