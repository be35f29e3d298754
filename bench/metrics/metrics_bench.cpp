// Hot-path and collection costs of the metrics library.
//   counter increments from 16 threads: >= 20 M/s in total
//   gather + text exposition of 1,000 series: <= 1 ms
#include <benchmark/benchmark.h>

#include "metrics/counter.h"
#include "metrics/histogram.h"
#include "metrics/registry.h"
#include "metrics/text_format.h"

namespace {

metrics::CounterVec& requestCounter() {
  static auto vec = metrics::NewCounterVec({.name = "bench_requests_total", .help = "Requests."},
                                           {"endpoint", "status", "status_source"});
  return *vec;
}

// What the request middleware does per request: look the series up by
// label values, then increment.
void BM_LabelledCounterWithLabelValuesInc(benchmark::State& state) {
  auto& vec = requestCounter();
  for (auto _ : state) vec.WithLabelValues({"queryData", "ok", "plugin"}).Inc();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LabelledCounterWithLabelValuesInc)->Threads(1)->Threads(16)->UseRealTime();

// A series reference held by the caller.
void BM_LabelledCounterHeldSeriesInc(benchmark::State& state) {
  auto& c = requestCounter().WithLabelValues({"checkHealth", "ok", "plugin"});
  for (auto _ : state) c.Inc();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LabelledCounterHeldSeriesInc)->Threads(1)->Threads(16)->UseRealTime();

void BM_HistogramObserve(benchmark::State& state) {
  static auto vec = metrics::NewHistogramVec({.name = "bench_seconds", .help = "S."}, {}, {"m"});
  auto& h = vec->WithLabelValues({"QueryData"});
  double v = 0;
  for (auto _ : state) h.Observe(v += 0.001);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistogramObserve)->Threads(1)->Threads(16)->UseRealTime();

// Gather + encode a registry holding `range(0)` counter series with three
// labels (or histogram series with the default 11 buckets when range(1)).
void BM_GatherAndExpose(benchmark::State& state) {
  metrics::Registry reg;
  int n = static_cast<int>(state.range(0));
  if (state.range(1) == 0) {
    auto vec = metrics::NewCounterVec({.name = "series_total", .help = "Series."}, {"endpoint", "status", "ds"});
    reg.MustRegister(vec);
    for (int i = 0; i < n; ++i) vec->WithLabelValues({"queryData", "ok", "datasource-" + std::to_string(i)}).Add(i);
  } else {
    auto vec = metrics::NewHistogramVec({.name = "series_seconds", .help = "Series."}, {}, {"ds"});
    reg.MustRegister(vec);
    for (int i = 0; i < n; ++i) vec->WithLabelValues({"datasource-" + std::to_string(i)}).Observe(i * 0.001);
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = metrics::ExpositionBytes(reg);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GatherAndExpose)->Args({1000, 0})->Args({1000, 1})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
