// The log lines of one QueryData call at the default level: a request
// logger made from the context, "Plugin Request Started" (debug), the two
// outbound request lines (debug) and "Plugin Request Completed" (info),
// written to /dev/null. The "allocs" counter is heap allocations per
// iteration (this binary counts the calls of malloc, which operator new
// makes).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "backend/log/json_logger.h"
#include "backend/log/logger.h"

using namespace backend;

namespace {
std::atomic<uint64_t> allocations{0};
}

extern "C" {
void* __libc_malloc(size_t n);
void* malloc(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
}

namespace {

// Allocations per iteration since start, as a counter of state.
void countAllocations(benchmark::State& state, uint64_t start) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - start),
                                                benchmark::Counter::kAvgIterations);
}

// Keys and values alternate in one flat list, so an entry added here must come as a pair.
base::Context requestContext() {
  return log::WithContextualAttributes(base::Context::Background(),
                                       {"endpoint", "queryData", "pluginId", "vantora-pluma-datasource",
                                        "dsUID", "ds-7", "dsName", "Service A", "uname", "admin",
                                        "traceID", "4bf92f3577b34da6a3ce929d0e0e4736"});
}

log::Args params() { return {"queryCount", 1, "refIds", std::vector<std::string>{"A"}}; }

void BM_CallLines(benchmark::State& state) {
  int devnull = open("/dev/null", O_WRONLY);
  int old = log::SetSinkForTesting(devnull);
  auto ctx = requestContext();
  auto logger = log::DefaultLogger();
  for (auto _ : state) {
    auto reqLogger = logger->FromContext(ctx);
    log::Args list = params();
    reqLogger->Debug("Plugin Request Started", list);
    reqLogger->Debug("sending HTTP request", {"method", "GET", "url", "http://127.0.0.1:8080/rows"});
    reqLogger->Debug("received HTTP response", {"method", "GET", "url", "http://127.0.0.1:8080/rows"});
    list.emplace_back("status");
    list.emplace_back("ok");
    list.emplace_back("duration");
    list.emplace_back("1.234567ms");
    list.emplace_back("statusSource");
    list.emplace_back("plugin");
    reqLogger->Info("Plugin Request Completed", list);
  }
  state.SetItemsProcessed(state.iterations() * 4);
  log::SetSinkForTesting(old);
  close(devnull);
}
BENCHMARK(BM_CallLines)->ThreadRange(1, 8)->UseRealTime();

// A whole call's logging: its attributes stored in a fresh request context
// (as the contextual logger middleware does), the request logger derived
// from it, and the four lines.
void BM_RequestLogging(benchmark::State& state) {
  int devnull = open("/dev/null", O_WRONLY);
  int old = log::SetSinkForTesting(devnull);
  auto logger = log::DefaultLogger();
  std::string dsName = "Service A", uid = "ds-7", url = "http://127.0.0.1:8080/rows?page=1&limit=100";
  uint64_t start = allocations.load();
  for (auto _ : state) {
    auto ctx = log::WithContextualAttributes(base::Context::Background(),
                                             {"pluginId", "vantora-pluma-datasource", "endpoint", "queryData",
                                              "dsName", dsName, "dsUid", uid, "uname", "admin"});
    auto reqLogger = logger->FromContext(ctx);
    log::Args list;
    reqLogger->Debug("Plugin Request Started", list);
    reqLogger->Debug("sending HTTP request", {"method", "GET", "url", url});
    reqLogger->Debug("received HTTP response", {"method", "GET", "url", url, "statusCode", 200});
    list.emplace_back("status");
    list.emplace_back(std::string("ok"));
    list.emplace_back("duration");
    list.emplace_back(std::string("1.234567ms"));
    list.emplace_back("statusSource");
    list.emplace_back(std::string("plugin"));
    reqLogger->Info("Plugin Request Completed", list);
  }
  countAllocations(state, start);
  log::SetSinkForTesting(old);
  close(devnull);
}
BENCHMARK(BM_RequestLogging);

// Lines below the logger's level (trace, the system logger being at debug):
// nothing is formatted, nothing allocated.
void BM_LineBelowTheLevel(benchmark::State& state) {
  auto logger = std::dynamic_pointer_cast<log::JSONLogger>(log::DefaultLogger()->With({"dsUid", "ds-7"}));
  std::string url = "http://127.0.0.1:8080/rows?page=1&limit=100";
  uint64_t start = allocations.load();
  for (auto _ : state) logger->Trace("sending HTTP request", {"method", "GET", "url", url, "attempt", 1});
  countAllocations(state, start);
}
BENCHMARK(BM_LineBelowTheLevel);
// Fixed counts, for counting instructions (valgrind --tool=callgrind).
BENCHMARK(BM_CallLines)->Iterations(20000);

void BM_FormatLine(benchmark::State& state) {
  log::Args stored = {"endpoint", "queryData", "pluginId", "vantora-pluma-datasource", "dsUID", "ds-7"};
  log::Args args = {"status", "ok", "duration", "1.234567ms", "statusSource", "plugin"};
  // Taken once, so that reading the clock is not part of the formatting time and each line carries
  // the same timestamp.
  auto now = std::chrono::system_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(log::FormatLine(log::Level::Info, "Plugin Request Completed", stored, args, now));
}
BENCHMARK(BM_FormatLine);
BENCHMARK(BM_FormatLine)->Iterations(100000);

}  // namespace

BENCHMARK_MAIN();
