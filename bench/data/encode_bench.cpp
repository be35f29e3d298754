// Encoding speed of frames: Arrow IPC against a plain copy of the same
// bytes, string columns, and frame JSON output.
#include <cstring>
#include <random>

#include <benchmark/benchmark.h>

#include "data/arrow/arrow_table.h"
#include "data/frame.h"

namespace {

constexpr size_t kRows = 1000000;

// The nulls fall on rows 3, 13, 23 and so on, 100,000 of the 1,000,000. Null rows draw no random
// number, and the fixed seed gives each benchmark that calls this the same column.
data::Frame nullableFloatFrame() {
  data::NullableVector<double> v;
  v.Grow(kRows);
  std::mt19937_64 rng(1);
  for (size_t i = 0; i < kRows; ++i) {
    if (i % 10 == 3) v.AppendNull();
    else v.Append(double(rng() % 100000) / 7.0);
  }
  data::Frame f("f");
  f.Fields.push_back(std::make_shared<data::Field>("v", std::nullopt, data::AnyVector(std::move(v))));
  return f;
}

// Sets bytes to the sum of the string lengths, with nothing added for offsets or string objects,
// so a rate based on it counts characters alone.
data::Frame stringFrame(size_t& bytes) {
  data::Vector<std::string> v;
  v.Grow(kRows);
  std::mt19937_64 rng(2);
  bytes = 0;
  for (size_t i = 0; i < kRows; ++i) {
    size_t len = 8 + rng() % 17;  // 8..24, 16 on average
    std::string s(len, 'a');
    for (auto& c : s) c = char('a' + rng() % 26);
    bytes += len;
    v.Append(std::move(s));
  }
  data::Frame f("s");
  f.Fields.push_back(std::make_shared<data::Field>("s", std::nullopt, data::AnyVector(std::move(v))));
  return f;
}

// Eight bytes per value plus one validity bit per row, rounded up to whole bytes: 8,000,000 +
// 125,000 = 8,125,000. The copy and Arrow float benchmarks share this figure, which keeps their
// rates comparable.
size_t nullableFloatBytes() { return kRows * 8 + (kRows + 7) / 8; }

void BM_MemcpyReused(benchmark::State& st) {
  // Both buffers are filled before timing starts, so the loop measures the copy without allocation
  // or first-touch page faults.
  std::vector<char> src(nullableFloatBytes(), 1), dst(nullableFloatBytes());
  for (auto _ : st) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    // Makes the compiler assume the copied bytes are read, so it cannot drop the memcpy as a dead
    // store.
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations() * src.size()));
}
BENCHMARK(BM_MemcpyReused);

void BM_MemcpyFresh(benchmark::State& st) {
  std::vector<char> src(nullableFloatBytes(), 1);
  for (auto _ : st) {
    // A new string on each pass puts allocation, first writes to its memory and the release inside
    // the measured time.
    std::string dst(src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations() * src.size()));
}
BENCHMARK(BM_MemcpyFresh);

void BM_ArrowNullableFloat64Reused(benchmark::State& st) {
  auto f = nullableFloatFrame();
  // Declared outside the loop so that capacity left from one pass is available to the next, as
  // with dst in the reused copy.
  std::string out;
  for (auto _ : st) {
    if (auto err = data::MarshalArrowTo(f, out)) st.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the nominal column bytes, not the size of the encoded output, so IPC metadata and
  // padding do not raise the rate.
  st.SetBytesProcessed(int64_t(st.iterations() * nullableFloatBytes()));
}
BENCHMARK(BM_ArrowNullableFloat64Reused);

void BM_ArrowNullableFloat64Fresh(benchmark::State& st) {
  auto f = nullableFloatFrame();
  for (auto _ : st) {
    auto b = f.MarshalArrow();
    benchmark::DoNotOptimize(b->data());
  }
  st.SetBytesProcessed(int64_t(st.iterations() * nullableFloatBytes()));
}
BENCHMARK(BM_ArrowNullableFloat64Fresh);

void BM_ArrowStrings(benchmark::State& st) {
  size_t bytes = 0;
  auto f = stringFrame(bytes);
  std::string out;
  for (auto _ : st) {
    if (auto err = data::MarshalArrowTo(f, out)) st.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations() * bytes));
}
BENCHMARK(BM_ArrowStrings);

// The shape of a small answer framed from an object: one row, a column per
// member, built and written for every call as a query does.
void BM_ArrowSmallObjectFrame(benchmark::State& st) {
  const char* names[] = {"Accept", "Accept-Encoding", "Connection", "Content-Length", "Content-Type", "Host",
                         "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site", "User-Agent", "X-Amzn-Trace-Id",
                         "X-Forwarded-For", "X-Forwarded-Port", "X-Forwarded-Proto", "X-Request-Start"};
  // Only the output buffer outlives a pass; the frame and its 15 one-row columns are built again
  // inside the timed loop.
  std::string out;
  for (auto _ : st) {
    data::Frame f("response");
    f.RefID = "A";
    for (const char* n : names) {
      data::NullableVector<std::string> v;
      v.Append(std::string("value of the member named ") + n);
      f.Fields.push_back(std::make_shared<data::Field>(n, std::nullopt, data::AnyVector(std::move(v))));
    }
    if (auto err = data::MarshalArrowTo(f, out)) st.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ArrowSmallObjectFrame);

void BM_FrameJSON(benchmark::State& st) {
  auto f = nullableFloatFrame();
  size_t bytes = 0;
  auto s = stringFrame(bytes);
  // Adds the string column by its shared pointer, so the million strings are not copied.
  f.Fields.push_back(s.Fields[0]);
  data::Vector<data::Time> t;
  for (size_t i = 0; i < kRows; ++i) t.Append(data::Time{int64_t(1700000000000000000) + int64_t(i) * 1000000});
  f.Fields.push_back(std::make_shared<data::Field>("t", std::nullopt, data::AnyVector(std::move(t))));
  size_t outBytes = 0;
  for (auto _ : st) {
    auto js = data::FrameToJSON(f, data::FrameIncludeAll);
    // The JSON size is known only after encoding. The frame does not change between passes, so the
    // last size stands for each of them, and the rate is in output bytes.
    outBytes = js->size();
    benchmark::DoNotOptimize(js->data());
  }
  st.SetBytesProcessed(int64_t(st.iterations() * outBytes));
  st.counters["out_MB"] = double(outBytes) / 1e6;
}
BENCHMARK(BM_FrameJSON);

}  // namespace

BENCHMARK_MAIN();
