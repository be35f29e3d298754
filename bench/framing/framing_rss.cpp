// Frames one JSON file (or a generated list of rows) once and prints the
// time taken and the process's peak resident memory, for the memory budget
// of the framer: peak RSS against the input size.
//   framing_rss <file.json>      frame the file
//   framing_rss --write <file>   write the benchmark document to file
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "bench/framing/rows_doc.h"
#include "framing/jsonframer/framer.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--write") {
    std::ofstream(argv[2], std::ios::binary) << benchdoc::RowsDocument(1000000);
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: framing_rss <file.json> | --write <file>\n");
    return 2;
  }
  std::string doc;
  {
    std::ifstream in(argv[1], std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    doc = ss.str();
  }
  auto start = std::chrono::steady_clock::now();
  auto frames = jsonframer::ToFrames(doc, {});
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!frames.ok()) {
    std::fprintf(stderr, "framing failed: %s\n", frames.error().Message().c_str());
    return 1;
  }
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  double inMB = double(doc.size()) / 1e6, rssMB = double(ru.ru_maxrss) * 1024 / 1e6;
  std::printf("input %.1f MB, %zu rows x %zu fields, %.3f s (%.0f MB/s), peak RSS %.1f MB (%.2fx input)\n", inMB,
              (*frames)[0]->Rows(), (*frames)[0]->Fields.size(), secs, inMB / secs, rssMB, rssMB / inMB);
  return 0;
}
