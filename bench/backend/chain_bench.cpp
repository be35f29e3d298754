// The whole query path in process (adapter, default middlewares, automatic
// management, cached instance, encoded response) and the cached lookup.
#include <benchmark/benchmark.h>

#include "backend/adapters.h"
#include "backend/datasource/instance_provider.h"
#include "backend/log/logger.h"
#include "backend/middlewares.h"
#include "backend/serve.h"
#include "internal/automanagement/manager.h"

#include <fcntl.h>

using namespace backend;

namespace {

// It has both bases because the factory hands it out as an InstancePtr while queries reach it as a
// QueryDataHandler. It does next to no work, so the time measured is that of the layers around it.
class emptyFrameInstance final : public instancemgmt::Instance, public QueryDataHandler {
 public:
  base::Result<QueryDataResponsePtr> QueryData(const Ctx&, QueryDataRequest* req) override {
    auto r = NewQueryDataResponse();
    // Responses are keyed by RefID, so queries that repeat a RefID would share one entry. The
    // request built below has the single query A and gets one entry with one frame.
    for (const auto& q : req->Queries) r->Responses[q.RefID] = DataResponse(data::Frames{std::make_shared<data::Frame>("")});
    return r;
  }
};

// The returned function ignores both context and settings and makes a new instance on each call,
// so creating one costs little more than an allocation.
datasource::InstanceFactoryFunc factory() {
  return [](const base::Context&, const DataSourceInstanceSettings&) -> base::Result<instancemgmt::InstancePtr> {
    return instancemgmt::InstancePtr(std::make_shared<emptyFrameInstance>());
  };
}

// Built once before the timed loop and passed unchanged to each iteration, so the settings that
// describe the instance stay the same from call to call.
pluginv2::QueryDataRequest request() {
  pluginv2::QueryDataRequest req;
  auto* pc = req.mutable_plugincontext();
  pc->set_pluginid("vantora-pluma-datasource");
  auto* ds = pc->mutable_datasourceinstancesettings();
  ds->set_id(1);
  ds->set_uid("u");
  ds->set_lastupdatedms(1000);
  (*pc->mutable_vantoraconfig())["VT_APP_URL"] = "http://localhost:3000";
  req.add_queries()->set_refid("A");
  return req;
}

void BM_QueryDataChain(benchmark::State& state) {
  backend::log::SetSinkForTesting(open("/dev/null", O_WRONLY));
  // All of this set-up runs before the loop and is not timed. With Threads(4) the library runs the
  // function once per thread, so each thread has its own manager, handler chain and adapter.
  auto manager = std::make_shared<automanagement::Manager>(datasource::NewInstanceManager(factory()));
  ServeOpts opts;
  opts.QueryDataHandler = manager;
  opts.HandlerMiddlewares = defaultHandlerMiddlewares().value();
  // The handler and the middleware list must both be in opts by now, since the chain is composed
  // from them here.
  auto composed = HandlerWithMiddlewares(opts).value();
  dataSDKAdapter adapter(composed, nullptr);
  auto req = request();
  for (auto _ : state) {
    // A new message for each call keeps answers from piling up in one response; making and
    // destroying it is part of the measured time.
    pluginv2::QueryDataResponse resp;
    auto st = adapter.QueryDataWithContext(base::Context::Background(), req, &resp);
    benchmark::DoNotOptimize(st);
  }
}
// Real time makes the results rest on the wall clock, which is what counts for throughput when
// several threads run at once.
BENCHMARK(BM_QueryDataChain)->Threads(1)->Threads(4)->UseRealTime();

// The same inside the call's server span, continuing a trace sent by the host
// (tracing disabled, as by default: the span only carries the host's context).
void BM_QueryDataChainInHostTrace(benchmark::State& state) {
  backend::log::SetSinkForTesting(open("/dev/null", O_WRONLY));
  auto manager = std::make_shared<automanagement::Manager>(datasource::NewInstanceManager(factory()));
  ServeOpts opts;
  opts.QueryDataHandler = manager;
  opts.HandlerMiddlewares = defaultHandlerMiddlewares().value();
  auto composed = HandlerWithMiddlewares(opts).value();
  dataSDKAdapter adapter(composed, nullptr);
  auto req = request();
  // The value follows the W3C Trace Context form: version 00, trace ID, parent span ID, then flags
  // 01 for sampled.
  const std::multimap<std::string, std::string> metadata{
      {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}};
  tracing::MultimapCarrier carrier(metadata);
  for (auto _ : state) {
    pluginv2::QueryDataResponse resp;
    // The lambda passes on the ctx it is given, not the Background context, so that the chain runs
    // inside the span's context.
    auto st = ServeInServerSpan(base::Context::Background(), carrier, "/pluginv2.Data/QueryData",
                                [&](const base::Context& ctx) { return adapter.QueryDataWithContext(ctx, req, &resp); });
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_QueryDataChainInHostTrace)->Threads(1)->UseRealTime();

void BM_CachedInstanceLookup(benchmark::State& state) {
  // A function-local static is initialised once even when threads arrive together, so here, unlike
  // in the chain benchmarks, all threads work on one manager.
  static auto im = datasource::NewInstanceManager(factory());
  PluginContext pc;
  auto ds = std::make_shared<DataSourceInstanceSettings>();
  // With Threads(4) the IDs are 0 to 3.
  ds->ID = state.thread_index();  // one key per thread: no shared key
  pc.DataSourceInstanceSettings = ds;
  auto ctx = base::Context::Background();
  (void)im->Get(ctx, pc);
  // The Get before the loop has already asked for this instance, so the iterations time repeated
  // lookups and not the first one.
  for (auto _ : state) benchmark::DoNotOptimize(im->Get(ctx, pc));
}
BENCHMARK(BM_CachedInstanceLookup)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
