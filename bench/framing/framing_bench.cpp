// Framing throughput: the framer on a large list of rows (the whole
// document, or selected by "$.rows") against simdjson's own parse of the
// same bytes, and the end-to-end cost of a small echo
// answer framed from "$.headers".
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include "bench/framing/rows_doc.h"
#include "bench/framing/simdjson_baseline.h"
#include "framing/jsonframer/framer.h"
#include "json/document.h"
#include "json/parse.h"

namespace {

size_t rowsCount() { return benchdoc::RowsFromEnv(1000000); }

const std::string& rows() {
  static const std::string doc = benchdoc::RowsDocument(rowsCount());
  return doc;
}

void BM_SimdjsonParse(benchmark::State& state) { benchdoc::SimdjsonParse(state, rows()); }
BENCHMARK(BM_SimdjsonParse)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_ToFramesRows(benchmark::State& state) {
  const std::string& doc = rows();
  jsonframer::FramerOptions o;
  for (auto _ : state) {
    auto frames = jsonframer::ToFrames(doc, o);
    if (!frames.ok() || frames->size() != 1) state.SkipWithError("framing failed");
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_ToFramesRows)->Unit(benchmark::kMillisecond)->MinTime(2);

// The same rows selected from a larger object by a JSONata root selector.
void BM_ToFramesSelectedRows(benchmark::State& state) {
  static const std::string doc = benchdoc::SelectedRowsDocument(rowsCount());
  jsonframer::FramerOptions o;
  o.RootSelector = "$.rows";
  for (auto _ : state) {
    auto frames = jsonframer::ToFrames(doc, o);
    if (!frames.ok() || frames->size() != 1) state.SkipWithError("framing failed");
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_ToFramesSelectedRows)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_ParseValueTree(benchmark::State& state) {
  const std::string& doc = rows();
  for (auto _ : state) {
    auto v = json::Parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_ParseValueTree)->Unit(benchmark::kMillisecond)->MinTime(2);

// The compact document of the same rows (its build against simdjson's
// parse above); the counter is its memory against the text.
void BM_ParseDocument(benchmark::State& state) {
  const std::string& doc = rows();
  double ratio = 0;
  for (auto _ : state) {
    auto d = json::Document::Parse(doc);
    if (!d.ok()) state.SkipWithError("parse failed");
    else ratio = double((*d)->memoryBytes()) / double(doc.size());
    benchmark::DoNotOptimize(d);
  }
  state.counters["memory_x_text"] = ratio;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_ParseDocument)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_EchoHeadersFrame(benchmark::State& state) {
  const std::string doc = benchdoc::EchoDocument();
  jsonframer::FramerOptions o;
  o.RootSelector = "$.headers";
  for (auto _ : state) {
    auto frames = jsonframer::ToFrames(doc, o);
    if (!frames.ok() || frames->size() != 1) state.SkipWithError("framing failed");
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_EchoHeadersFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
