// Frames one JSON file (or a generated list of rows) once and prints the
// time taken and the process's peak resident memory, for the memory budget
// of the framer: peak RSS against the input size.
//   framing_rss <file.json> [selector]   frame the file (with a root selector)
//   framing_rss --write <file>           write the list-of-rows document
//                                        (PLUMA_BENCH_ROWS rows, default 1000000)
//   framing_rss --write-selected <file>  the same rows under "rows" of an object
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <optional>

#include "base/answer_budget.h"
#include "bench/framing/rows_doc.h"
#include "framing/jsonframer/framer.h"

int main(int argc, char** argv) {
  const char* n = std::getenv("PLUMA_BENCH_ROWS");  // rows to write
  const size_t rows = n ? std::strtoul(n, nullptr, 10) : 1000000;
  if (argc == 3 && std::string(argv[1]) == "--write") {
    std::ofstream(argv[2], std::ios::binary) << benchdoc::RowsDocument(rows);
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "--write-selected") {
    std::ofstream(argv[2], std::ios::binary) << benchdoc::SelectedRowsDocument(rows);
    return 0;
  }
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: framing_rss <file.json> [selector] | --write <file> | --write-selected <file>\n");
    return 2;
  }
  // Read straight into one buffer of the file's size, so that the peak
  // measures the framer and not a copy made while loading.
  std::string doc;
  {
    std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
    doc.resize(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(doc.data(), static_cast<std::streamsize>(doc.size()));
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[1]);
      return 2;
    }
  }
  jsonframer::FramerOptions options;
  if (argc == 3) options.RootSelector = argv[2];
  auto start = std::chrono::steady_clock::now();
  // PLUMA_BENCH_IN_BUDGET set: framed inside an answer's memory budget, as
  // the connector frames (every block counted; PLUMA_MAX_ANSWER_MEMORY).
  std::optional<base::AnswerScope> budget;
  if (std::getenv("PLUMA_BENCH_IN_BUDGET")) budget.emplace(nullptr, static_cast<int64_t>(doc.size()));
  base::Result<data::Frames> frames = base::Error::New("not framed");
  try {
    frames = jsonframer::ToFrames(doc, options);
  } catch (const base::AnswerStopped&) {
  }
  base::Error stopped = budget ? budget->Stopped() : base::Error();
  budget.reset();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (stopped || !frames.ok()) {
    std::fprintf(stderr, "framing failed after %.3f s: %s\n", secs,
                 (stopped ? stopped : frames.error()).Message().c_str());
    return 1;
  }
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  double inMB = double(doc.size()) / 1e6, rssMB = double(ru.ru_maxrss) * 1024 / 1e6;
  std::printf("input %.1f MB, %zu rows x %zu fields, %.3f s (%.0f MB/s), peak RSS %.1f MB (%.2fx input)\n", inMB,
              (*frames)[0]->Rows(), (*frames)[0]->Fields.size(), secs, inMB / secs, rssMB, rssMB / inMB);
  return 0;
}
