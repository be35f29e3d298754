// Evaluation speed of a set of expressions over the conformance suite's
// dataset5 and a generated ~10 MB document, printed as JSON lines
// {"dataset","expr","us"} for compare.sh to set against the reference
// implementation.
//
//   jsonata_compare --generate FILE          write the ~10 MB document
//   jsonata_compare EXPRS.json DATASET5 LARGE
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "json/parse.h"
#include "json/write.h"
#include "jsonata/jsonata.h"

namespace {

// Parses the three input files in full before the first measurement, then goes through the two
// datasets in a fixed order. Each expression is compiled once, outside the timing, and evaluated
// repeatedly against the already parsed document. Results go to stdout and messages to stderr, so
// the JSON lines stay readable on their own. Generating is a separate mode that ends the program,
// so the large document has to be written by an earlier run.
std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void generate(const std::string& path) {
  static const char* cities[] = {"Oslo", "Lima", "Kyoto", "Quito", "Perth", "Accra", "Porto", "Hanoi"};
  static const char* statuses[] = {"new", "paid", "shipped", "returned"};
  std::string out = "{\"orders\":[";
  uint64_t seed = 42;
  auto rnd = [&]() {
    // A linear congruential step modulo 2^64. Its low bits repeat quickly, so the shift keeps the
    // top 31. The fixed seed lets one build write the same document each time.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(seed >> 33);
  };
  // The size is checked between orders, so the last one is finished whole and the file ends
  // slightly above 10,000,000 bytes.
  for (int i = 0; out.size() < 10 * 1000 * 1000; ++i) {
    if (i) out += ',';
    int n = 1 + static_cast<int>(rnd() % 5);
    double total = 0;
    std::string items;
    for (int k = 0; k < n; ++k) {
      // Prices run from 0.00 to 99.99 and quantities from 1 to 9: a draw of 1234 gives 12.34, and
      // three of them add 37.02 to the total.
      double price = static_cast<double>(rnd() % 10000) / 100.0;
      int qty = 1 + static_cast<int>(rnd() % 9);
      total += price * qty;
      char buf[256];
      std::snprintf(buf, sizeof buf, "%s{\"sku\":\"SKU-%05u\",\"price\":%.2f,\"qty\":%d,\"tags\":[\"t%u\",\"t%u\"]}",
                    k ? "," : "", rnd() % 100000, price, qty, rnd() % 50, rnd() % 50);
      items += buf;
    }
    char head[512];
    std::snprintf(head, sizeof head,
                  "{\"id\":\"ORD-%07d\",\"status\":\"%s\",\"customer\":{\"name\":\"Customer %u\",\"city\":\"%s\"},"
                  "\"total\":%.2f,\"items\":[",
                  i, statuses[rnd() % 4], rnd() % 100000, cities[rnd() % 8], total);
    out += head + items + "]}";
  }
  out += "]}";
  std::ofstream(path, std::ios::binary) << out;
}

// Microseconds per evaluation: the best of batches of >= 20 ms each
// (>= 3 batches, >= 1 s in all), so a moment of another process on
// the CPU does not count. compare.js measures the reference the same way.
double timeIt(const jsonata::Expression& e, const json::Value& input) {
  using clock = std::chrono::steady_clock;
  auto begin = clock::now();
  double best = -1;
  // Both conditions must be met: an evaluation of 600 ms has used 1.2 s after two batches but
  // still gets its third.
  for (int batches = 0; batches < 3 || clock::now() - begin < std::chrono::milliseconds(1000); ++batches) {
    int iterations = 0;
    auto start = clock::now();
    // Runs at least once, so the division below never sees zero iterations, even when one
    // evaluation outlasts the 20 ms.
    do {
      auto r = e.Evaluate(&input);
      if (!r.ok()) {
        std::fprintf(stderr, "%s: %s\n", e.source().c_str(), r.error().Message().c_str());
        // Drops any batches already timed; main still prints the line, with -1 as its time.
        return -1;
      }
      ++iterations;
    } while (clock::now() - start < std::chrono::milliseconds(20));
    double us = std::chrono::duration<double, std::micro>(clock::now() - start).count() / iterations;
    if (best < 0 || us < best) best = us;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--generate") {
    generate(argv[2]);
    return 0;
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: jsonata_compare EXPRS.json DATASET5 LARGE | --generate FILE\n");
    return 2;
  }
  auto exprs = json::Parse(readFile(argv[1]));
  auto small = json::Parse(readFile(argv[2]));
  auto large = json::Parse(readFile(argv[3]));
  if (!exprs.ok() || !small.ok() || !large.ok()) {
    std::fprintf(stderr, "cannot read inputs\n");
    return 1;
  }
  for (const char* name : {"dataset5", "large"}) {
    const json::Value& input = std::string(name) == "dataset5" ? *small : *large;
    // The name is both the key of the expression array in EXPRS.json and the label in the output.
    for (const auto& ev : exprs->find(name)->asArray()) {
      auto e = jsonata::Expression::Compile(ev.asString());
      if (!e.ok()) {
        std::fprintf(stderr, "%s: %s\n", ev.asString().c_str(), e.error().Message().c_str());
        continue;
      }
      double us = timeIt(*e, input);
      json::Object line{{"dataset", json::Value(name)}, {"expr", ev}, {"us", json::Value(us)}};
      std::printf("%s\n", json::Write(json::Value(line))->c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
