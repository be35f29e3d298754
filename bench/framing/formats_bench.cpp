// Framing throughput of answers that are not JSON: the conversion to JSON
// text and the framer on the result, per byte of the answer as it came, for
// the rows of rows_doc.h as CSV, NDJSON and XML; beside simdjson's own parse
// and the framer on the same rows as JSON, in the same run.
//   build/release/bench/framing/formats_bench   (PLUMA_BENCH_ROWS, default 200000)
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdlib>

#include "bench/framing/formats_docs.h"
#include "bench/framing/rows_doc.h"
#include "bench/framing/simdjson_baseline.h"
#include "framing/formats/convert.h"
#include "framing/jsonframer/framer.h"

namespace {

size_t rowsCount() { return benchdoc::RowsFromEnv(200000); }

const std::string& jsonRows() {
  static const std::string doc = benchdoc::RowsDocument(rowsCount());
  return doc;
}

void BM_SimdjsonParseJson(benchmark::State& state) { benchdoc::SimdjsonParse(state, jsonRows()); }
BENCHMARK(BM_SimdjsonParseJson)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_FrameJson(benchmark::State& state) {
  const std::string& doc = jsonRows();
  for (auto _ : state) {
    auto frames = jsonframer::ToFrames(doc, {});
    if (!frames.ok()) state.SkipWithError("framing failed");
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_FrameJson)->Unit(benchmark::kMillisecond)->MinTime(2);

// Conversion and framing, as the connector does for the type.
void frameConverted(benchmark::State& state, benchdoc::Shape shape, formats::ResponseType type) {
  static std::string docs[3];
  std::string& doc = docs[static_cast<int>(shape)];
  if (doc.empty()) doc = benchdoc::RowsIn(shape, rowsCount());
  formats::ConvertOptions o;
  if (type == formats::ResponseType::Xml) o.xmlRowPath = "/rows/row";
  for (auto _ : state) {
    auto converted = formats::ToJsonText(doc, type, o);
    if (!converted.ok()) {
      state.SkipWithError(converted.error().Message().c_str());
      break;
    }
    auto frames = jsonframer::ToFrames(converted->json, {});
    if (!frames.ok()) state.SkipWithError("framing failed");
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

void BM_FrameCsv(benchmark::State& s) { frameConverted(s, benchdoc::Shape::Csv, formats::ResponseType::Csv); }
void BM_FrameNdjson(benchmark::State& s) { frameConverted(s, benchdoc::Shape::Ndjson, formats::ResponseType::Ndjson); }
void BM_FrameXml(benchmark::State& s) { frameConverted(s, benchdoc::Shape::Xml, formats::ResponseType::Xml); }
BENCHMARK(BM_FrameCsv)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_FrameNdjson)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_FrameXml)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
