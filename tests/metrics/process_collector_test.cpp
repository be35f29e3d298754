/*
 * Checks the process and runtime collectors against the running test process itself. Since the
 * real values can't be known beforehand, the tests use bounds, relations between metrics and a
 * before-and-after difference.
 */
#include "metrics/process_collector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <map>

#include "metrics/registry.h"

namespace metrics {
namespace {

// Registers the collector in a registry of its own, so repeated calls don't clash over names. Only
// the first sample of a family is kept, and at(0) throws if a family has none.
std::map<std::string, double> gatherValues(const std::shared_ptr<Collector>& c) {
  Registry r;
  r.MustRegister(c);
  auto fams = r.Gather();
  EXPECT_TRUE(fams.ok());
  std::map<std::string, double> out;
  for (const auto& f : fams.value_or({})) out[f.name] = f.samples.at(0).value;
  return out;
}

TEST(ProcessCollector, ReportsThisProcess) {
  auto before = gatherValues(NewProcessCollector());
  // The descriptor stays open across the second gathering, so exactly one more is expected.
  // Anything else opening or closing files in between would upset the count.
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  auto after = gatherValues(NewProcessCollector());
  close(fd);
  EXPECT_EQ(after["process_open_fds"], before["process_open_fds"] + 1);
  EXPECT_GT(after["process_max_fds"], 0);
  EXPECT_GT(after["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GE(after["process_virtual_memory_bytes"], after["process_resident_memory_bytes"]);
  EXPECT_GT(after["process_virtual_memory_max_bytes"], 0);
  EXPECT_GE(after["process_cpu_seconds_total"], 0);
  double now = static_cast<double>(time(nullptr));
  EXPECT_LE(after["process_start_time_seconds"], now + 1);
  // Assumes the test process started less than an hour ago.
  EXPECT_GT(after["process_start_time_seconds"], now - 3600);
}

TEST(RuntimeCollector, ReportsThreadsHeapAndInfo) {
  auto v = gatherValues(NewRuntimeCollector());
  EXPECT_GE(v["process_threads"], 1);
  EXPECT_EQ(v["cpp_info"], 1);
  // Checks presence rather than value, and count does not insert a missing key as operator[]
  // would.
  EXPECT_TRUE(v.count("cpp_heap_allocated_bytes"));
  EXPECT_TRUE(v.count("cpp_heap_free_bytes"));
  EXPECT_TRUE(v.count("cpp_heap_system_bytes"));
}

}  // namespace
}  // namespace metrics
