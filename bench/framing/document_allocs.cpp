// Heap blocks one document build takes: a small answer (the echo query's)
// should cost the document and its node block, nothing per value or per
// container; a list of rows the same two blocks. The counters
// "blocks_per_parse" and "memory_x_text" (the document's bytes against the
// text's) are the figures; the time is for reference.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/framing/heap_count.h"
#include "bench/framing/rows_doc.h"
#include "json/document.h"
#include "json/parse.h"

namespace {

void parseCounted(benchmark::State& state, const std::string& text) {
  uint64_t blocks = 0;
  double memory = 0;
  for (auto _ : state) {
    const uint64_t before = pluma_heap_blocks_taken();
    auto d = json::Document::Parse(text);
    blocks += pluma_heap_blocks_taken() - before;
    if (!d.ok()) state.SkipWithError("parse failed");
    else memory = double((*d)->memoryBytes());
    benchmark::DoNotOptimize(d);
  }
  state.counters["blocks_per_parse"] = double(blocks) / double(state.iterations());
  state.counters["memory_x_text"] = memory / double(text.size());
  state.counters["bytes"] = double(text.size());
}

void BM_ParseEchoAnswer(benchmark::State& state) { parseCounted(state, benchdoc::EchoDocument()); }
BENCHMARK(BM_ParseEchoAnswer)->Unit(benchmark::kMicrosecond);

void BM_ParseRows(benchmark::State& state) {
  parseCounted(state, benchdoc::RowsDocument(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_ParseRows)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The document of a value built in code (the rows, parsed once outside the
// loop): the node block grows as it fills, the texts are copied once.
void BM_DocumentFromValue(benchmark::State& state) {
  const auto v = json::Parse(benchdoc::RowsDocument(static_cast<size_t>(state.range(0))));
  if (!v.ok()) return state.SkipWithError("parse failed");
  uint64_t blocks = 0;
  for (auto _ : state) {
    const uint64_t before = pluma_heap_blocks_taken();
    auto d = json::Document::FromValue(*v);
    blocks += pluma_heap_blocks_taken() - before;
    benchmark::DoNotOptimize(d);
  }
  state.counters["blocks_per_build"] = double(blocks) / double(state.iterations());
}
BENCHMARK(BM_DocumentFromValue)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
