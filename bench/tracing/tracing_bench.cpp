// Per-call cost of request tracing: the middleware body with tracing
// disabled (no-op provider) and enabled (sampling everything, batching
// export to a collector that is slow, so export must never block a call).
#include <benchmark/benchmark.h>

#include <thread>

#include "backend/tracing/batch_processor.h"
#include "backend/tracing/global.h"
#include "backend/tracing/request_span.h"
#include "backend/tracing/server_span.h"
#include "internal/tracerprovider/setup.h"
#include "internal/tracerprovider/tracerprovider.h"
#include "profiling/spanprofiler/provider.h"

namespace {

const tracing::RequestSpanInfo kInfo{"queryData", "vantora-pluma-datasource", 1, true, "My data source", "ds-uid",
                                     true, "admin"};

// The trailing 01 in the traceparent marks the remote parent as sampled, so a ParentBased sampler
// records its child spans; with 00 it would drop them.
base::Context incomingContext() {
  std::map<std::string, std::string> md{{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}};
  tracing::MapCarrier carrier(md);
  return tracing::GetTextMapPropagator()->Extract(base::Context::Background(), carrier);
}

// The caller builds ctx before the timed loop, so header extraction is not part of the result.
// Both callbacks do next to no work, which leaves the cost of TraceRequest itself.
void runMiddleware(benchmark::State& state, tracing::Tracer& tracer, const base::Context& ctx) {
  for (auto _ : state) {
    base::Error err = tracing::TraceRequest(
        tracer, ctx, kInfo,
        [](const base::Context& c) {
          benchmark::DoNotOptimize(&c);
          return tracing::RequestOutcome{"ok", {}};
        },
        [](const base::Context&) { return std::string("plugin"); });
    benchmark::DoNotOptimize(err);
  }
}

// Argument 0 starts from an empty context, 1 from one that carries a remote parent.
void BM_MiddlewareDisabled(benchmark::State& state) {
  (void)tracerprovider::SetupTracer("vantora-pluma-datasource", {});
  auto tracer = tracing::DefaultTracer();
  base::Context ctx = state.range(0) ? incomingContext() : base::Context::Background();
  runMiddleware(state, *tracer, ctx);
}
BENCHMARK(BM_MiddlewareDisabled)->Arg(0)->Arg(1)->ArgName("incomingTrace");

void BM_ServerSpanDisabled(benchmark::State& state) {
  (void)tracerprovider::SetupTracer("vantora-pluma-datasource", {});
  std::map<std::string, std::string> md{{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}};
  tracing::MapCarrier carrier(md);
  for (auto _ : state) {
    // Unlike the middleware runs, the carrier is handed over in each iteration, and the span is
    // started and ended inside the timed loop.
    auto s = tracing::StartServerSpan(base::Context::Background(), carrier, "/pluginv2.Data/QueryData");
    tracing::EndServerSpan(*s.span, 0);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ServerSpanDisabled);

// A collector that takes 20 ms per batch.
class slowExporter final : public tracing::SpanExporter {
 public:
  // At 20 ms a batch, one exporting thread gets at most 1000 / 20 = 50 batches out per second, so
  // a fast loop can outrun it.
  base::Error Export(std::vector<tracing::SpanDataPtr>& batch) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    benchmark::DoNotOptimize(batch.size());
    return {};
  }
};

// Google Benchmark calls this once per thread, so with two threads each has its own processor and
// exporter, and the counters are summed over both.
void BM_MiddlewareEnabled(benchmark::State& state) {
  auto processor = std::make_shared<tracing::BatchSpanProcessor>(std::make_shared<slowExporter>());
  // Both arguments end up sampled: 0 has no parent and falls to AlwaysSample, 1 follows the
  // parent's sampled flag.
  auto sdk = std::make_shared<tracing::SdkTracerProvider>(tracing::ParentBased(tracing::AlwaysSample()), processor,
                                                          tracerprovider::NewResource({{"service.name", "bench"}}));
  auto provider = std::make_shared<spanprofiler::Provider>(sdk);
  tracing::contextualTracer tracer(provider->GetTracer("vantora-pluma-datasource"));
  base::Context ctx = state.range(0) ? incomingContext() : base::Context::Background();
  runMiddleware(state, tracer, ctx);
  // Read before Shutdown, so whatever that does with spans still waiting is not counted.
  state.counters["dropped"] = static_cast<double>(processor->Dropped());
  state.counters["exported"] = static_cast<double>(processor->Exported());
  (void)sdk->Shutdown(base::Context::Background());
}
// Two arguments times two thread counts give four runs.
BENCHMARK(BM_MiddlewareEnabled)->Arg(0)->Arg(1)->ArgName("incomingTrace")->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
