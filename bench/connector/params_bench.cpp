// Request planning of one query: parameter preparation and placement, for
// plain parameters (the common case, which skips the dependency order), for
// a query string written in the path with placeholders, and for parameters
// computed by expressions from another (the etcd example's key and range
// end, and an InfluxQL statement built from two choices).
//   build/release/bench/connector/params_bench
#include <benchmark/benchmark.h>

#include "json/parse.h"
#include "sdk/pluginspec/pluginclient/macro_expander.h"
#include "sdk/pluginspec/pluginclient/plan.h"
#include "sdk/pluginspec/spec_json.h"

namespace {

namespace pc = pluginclient;
namespace ps = pluginspec;

// When params is not valid JSON the query keeps its path and has no parameters.
ps::Query definition(const char* path, const char* params) {
  ps::Query q;
  q.path = path;
  ps::LenientReader r;
  auto doc = json::Parse(params);
  if (doc.ok()) r.read(*doc, q.params);
  return q;
}

// Turns the members of a JSON object into the caller's parameter values; text that does not parse
// gives an empty map.
pc::ParamValues values(const char* text) {
  pc::ParamValues out;
  auto doc = json::Parse(text);
  if (doc.ok())
    for (const auto& [k, v] : doc->asObject()) out[k] = v;
  return out;
}

// Times both planning steps together: the values prepared from given, defaults and variables feed
// straight into their placement. Definition and values are parsed by the callers, outside the
// timed loop.
void plan(benchmark::State& state, const ps::Query& def, const pc::ParamValues& given) {
  const pc::Variables vars{{"database", "telegraf"}};
  // The range spans 3600000 ms, one hour.
  macros::TimeRange range{utils::Instant::FromUnixMilli(1704067200000), utils::Instant::FromUnixMilli(1704070800000)};
  for (auto _ : state) {
    auto prepared = pc::PrepareParams(given, def.params, vars, range, std::nullopt);
    if (!prepared.ok()) {
      state.SkipWithError(prepared.error().Message().c_str());
      return;
    }
    auto placed = pc::HandleQueryParams(*prepared, def);
    benchmark::DoNotOptimize(placed);
  }
}

void BM_PlainParams(benchmark::State& state) {
  // Static, so the definition is parsed once even though the library may call this function
  // several times while settling the iteration count. Only tags is given below; the other four
  // parameters fall back to their defaults.
  static const ps::Query def = definition("/query", R"j([{"key": "db", "in": "query", "default": "${database}"},
      {"key": "q", "in": "query", "default": "SELECT mean(value) FROM cpu WHERE time >= ${__from}ms"},
      {"key": "epoch", "in": "query", "default": "ms"}, {"key": "limit", "in": "query", "type": "number", "default": 100},
      {"key": "tags", "in": "query", "type": "array"}])j");
  plan(state, def, values(R"({"tags": ["a", "b"]})"));
}
BENCHMARK(BM_PlainParams);

void BM_PathQueryStringPlaceholders(benchmark::State& state) {
  // Neither parameter says where it goes with "in"; the placeholders in the path place them. With
  // "disk" the statement reads SHOW FIELD KEYS FROM "disk", before any escaping.
  static const ps::Query def = definition("/query?db={db}&epoch=ms&q=SHOW FIELD KEYS FROM \"{measurement}\"",
                                          R"j([{"key": "db", "default": "${database}"}, {"key": "measurement"}])j");
  plan(state, def, values(R"({"measurement": "disk"})"));
}
BENCHMARK(BM_PathQueryStringPlaceholders);

void BM_Expressions(benchmark::State& state) {
  // measurement, field and prefix have neither an "in" nor a placeholder in the path, and serve as
  // inputs to the expressions. These must therefore be evaluated after them: q becomes SELECT
  // mean("used") FROM "disk" with the time condition behind it, and key becomes YXBwLw==, the
  // base64 of "app/".
  static const ps::Query def = definition("/query?db={db}&epoch=ms", R"j([{"key": "db", "default": "${database}"},
      {"key": "measurement"}, {"key": "field"},
      {"key": "q", "in": "query", "expression": "'SELECT mean(\"' & field & '\") FROM \"' & measurement & '\" WHERE time >= ' & $string($from) & 'ms'"},
      {"key": "prefix"}, {"key": "key", "in": "query", "expression": "$base64encode(prefix)"}])j");
  plan(state, def, values(R"({"measurement": "disk", "field": "used", "prefix": "app/"})"));
}
BENCHMARK(BM_Expressions);

}  // namespace

BENCHMARK_MAIN();
