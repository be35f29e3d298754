// What the framing benchmarks share: the row count they run on and
// simdjson's own parse of a document, the yardstick beside their figures.
#pragma once

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace benchdoc {

// PLUMA_BENCH_ROWS, or the benchmark's own default.
inline size_t RowsFromEnv(size_t fallback) {
  const char* n = std::getenv("PLUMA_BENCH_ROWS");
  return n ? std::strtoul(n, nullptr, 10) : fallback;
}

// One simdjson DOM parse of doc per iteration, counted in bytes.
inline void SimdjsonParse(benchmark::State& state, const std::string& doc) {
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(doc).get(root)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

}  // namespace benchdoc
