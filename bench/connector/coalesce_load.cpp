// Load driver: what coalescing costs when it has nothing to share. QueryData
// with every request distinct (a query parameter that never repeats) against
// a local nginx serving a fixed 1 KB answer, through two data source
// instances that differ only in coalescing (PLUMA_COALESCE=0 at construction
// turns it off), in interleaved one-second rounds. Each call carries a
// context like a host call's (a polled cancellation and a deadline).
//
//   coalesce_load [rounds=7] [concurrency=64]
// Prints the median rates and their ratio; the goal is on >= 0.97 x off.
// PLUMA_LOAD_ONLY=on|off drives just one side for all rounds (profiling).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/load_driver.h"
#include "common/static_nginx.h"
#include "backend/request_context.h"
#include "config/vantora_cfg.h"
#include "sdk/pluginspec/load.h"
#include "sdk/pluginspec/pluginclient/client.h"

namespace {

using benchsupport::Drive;
using benchsupport::LoadStats;
using benchsupport::Median;

std::string spec(const std::string& base) {
  return R"({"name": "Bench", "services": ["svc"], "$defs": {
    "services": {"svc": {"name": "Svc", "type": "rest", "servers": ["s"], "queries": ["get"]}},
    "servers": {"s": {"name": "S", "url": ")" +
         base + R"(", "authMethods": ["none"]}},
    "authMethods": {"none": {"type": "none"}},
    "queries": {"get": {"name": "GET", "method": "GET", "path": "/get", "params": [{"key": "n", "in": "query"}],
                        "parsingOptions": {"rootSelector": "$.headers"}}}}})";
}

pluginclient::ClientPtr build(const base::Context& ctx, const pluginspec::Spec& s, bool coalesce) {
  if (coalesce) unsetenv("PLUMA_COALESCE");
  else setenv("PLUMA_COALESCE", "0", 1);
  auto c = pluginclient::New(ctx, s, backend::DataSourceInstanceSettings{});
  unsetenv("PLUMA_COALESCE");
  if (!c.ok()) {
    std::fprintf(stderr, "client: %s\n", c.error().Message().c_str());
    std::exit(1);
  }
  return *c;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  int conc = argc > 2 ? std::atoi(argv[2]) : 64;
  auto nginx = benchsupport::StartEchoNginx();
  if (!nginx) return 1;
  auto ctx = config::WithVantoraConfig(base::Context::Background(), std::make_shared<const config::VantoraCfg>());
  auto s = pluginspec::Load(spec(nginx->BaseURL()), [](const std::string&) { return std::optional<std::string>(); });
  if (!s.ok()) {
    std::fprintf(stderr, "spec: %s\n", s.error().Message().c_str());
    return 1;
  }
  auto on = build(ctx, *s, true), off = build(ctx, *s, false);
  std::atomic<uint64_t> next{0};
  auto query = [&](const pluginclient::Client& c) {
    backend::QueryDataRequest req;
    backend::DataQuery q;
    q.RefID = "A";
    q.JSON = R"({"queryType":"get","params":{"n":")" + std::to_string(next.fetch_add(1)) + R"("}})";
    req.Queries.push_back(std::move(q));
    // A call's context as the gRPC layer and the handler make it: polled
    // for the host's cancellation, with the host's deadline and values of
    // its own.
    auto [polled, cancelPolled] = ctx.WithCancelProbe([] { return false; });
    auto [call, cancelCall] = polled.WithTimeout(std::chrono::seconds(30));
    auto r = c.QueryData(backend::WithEndpoint(call, backend::EndpointQueryData), req);
    cancelCall();
    cancelPolled();
    return r.ok() && !(*r)->Responses["A"].Error && (*r)->Responses["A"].Frames.size() == 1;
  };
  auto withOn = [&] { return query(*on); };
  auto withOff = [&] { return query(*off); };
  if (!withOn() || !withOff()) {
    std::fprintf(stderr, "the first queries failed\n");
    return 1;
  }
  if (const char* only = std::getenv("PLUMA_LOAD_ONLY")) {  // one side, for profiling
    bool isOn = std::string(only) == "on";
    LoadStats st = Drive(conc, rounds, isOn ? std::function<bool()>(withOn) : std::function<bool()>(withOff));
    std::printf("coalescing %s: %.0f req/s  CPU %.1f us per call  errors %zu\n", only, st.rate, st.cpuUsPerCall,
                st.errors);
    return 0;
  }
  Drive(conc, 1, withOn);  // warm-up
  Drive(conc, 1, withOff);
  std::vector<double> rateOn, rateOff, cpuOn, cpuOff;
  size_t errors = 0;
  for (int round = 0; round < rounds; ++round) {
    // Alternate which side goes first so drift hits both alike.
    for (int side = 0; side < 2; ++side) {
      bool isOn = (round + side) % 2 == 0;
      LoadStats st = Drive(conc, 1, isOn ? std::function<bool()>(withOn) : std::function<bool()>(withOff));
      (isOn ? rateOn : rateOff).push_back(st.rate);
      (isOn ? cpuOn : cpuOff).push_back(st.cpuUsPerCall);
      errors += st.errors;
    }
  }
  nginx->Stop();
  double on50 = Median(rateOn), off50 = Median(rateOff);
  std::printf("medians of %d interleaved one-second rounds, %d concurrent, every request distinct\n", rounds, conc);
  std::printf("QueryData, coalescing on:  %10.0f req/s  CPU %.1f us per call\n", on50, Median(cpuOn));
  std::printf("QueryData, coalescing off: %10.0f req/s  CPU %.1f us per call\n", off50, Median(cpuOff));
  std::printf("on / off: %.3f  errors %zu\n", off50 > 0 ? on50 / off50 : 0, errors);
  bool ok = off50 > 0 && on50 >= 0.97 * off50 && errors == 0;
  std::printf("%s\n", ok ? "goal met (coalescing on >= 0.97x off)" : "GOAL NOT MET");
  return ok ? 0 : 1;
}
