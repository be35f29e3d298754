// The root-selector case: `$.headers` on a ~1 KB request-echo answer,
// compiled once and evaluated many times, and compile + evaluate.
#include <benchmark/benchmark.h>

#include "json/parse.h"
#include "jsonata/jsonata.h"

namespace {

// Times evaluation with and without the compile step on one fixed document. Parsing happens before
// the timed loops, so it is not counted, and DoNotOptimize keeps each result from being discarded
// as unused. The raw string needs its J delimiter because the user-agent value contains )", which
// would end a plain one.
const char* kEcho = R"J({"args":{},"headers":{"host":"localhost","accept":"application/json",
"accept-encoding":"gzip, deflate, br","accept-language":"en-US,en;q=0.9","cache-control":"no-cache",
"user-agent":"Vantora/11.0 (pluma datasource)","x-forwarded-proto":"https","x-forwarded-port":"443",
"x-amzn-trace-id":"Root=1-65f0c0de-0123456789abcdef01234567","x-request-id":"5b8f1f7e-3c2a-4d8b-9f11-0a1b2c3d4e5f",
"traceparent":"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01","authorization":"Bearer xxxxxxxxxxxxxxxx",
"content-type":"application/json","connection":"keep-alive","pragma":"no-cache","sec-fetch-mode":"cors",
"sec-fetch-site":"same-origin","sec-fetch-dest":"empty","x-vantora-org-id":"1","x-datasource-uid":"abc123"},
"url":"https://localhost/get","origin":"127.0.0.1"})J";

void BM_HeadersCompiled(benchmark::State& state) {
  json::Value input = *json::Parse(kEcho);
  auto expr = jsonata::Expression::Compile("$.headers");
  for (auto _ : state) {
    auto r = expr->Evaluate(&input);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_HeadersCompiled);

void BM_HeadersCompileAndEvaluate(benchmark::State& state) {
  json::Value input = *json::Parse(kEcho);
  for (auto _ : state) {
    // Compiling inside the loop makes the difference from BM_HeadersCompiled the cost of compiling
    // this expression.
    auto expr = jsonata::Expression::Compile("$.headers");
    auto r = expr->Evaluate(&input);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_HeadersCompileAndEvaluate);

void BM_FilterAndSum(benchmark::State& state) {
  json::Value input = *json::Parse(kEcho);
  // Counts rather than sums: the predicate runs once per header name, with $ bound to that name,
  // and six names contain x-, so the result is 6.
  auto expr = jsonata::Expression::Compile("$count($keys(headers)[$contains($, 'x-')])");
  for (auto _ : state) {
    auto r = expr->Evaluate(&input);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FilterAndSum);

}  // namespace

BENCHMARK_MAIN();
