// Fuzz target: arbitrary expression texts are compiled and, when they
// compile, evaluated over a small document with depth and time limits.
// Any outcome is fine except a crash, a hang or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <string_view>

#include "jsonata/jsonata.h"
#include "json/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const json::Value doc = *json::Parse(
      R"({"headers":{"Accept":"*/*","Host":"example"},"items":[{"id":1,"tags":["a","b"]},{"id":2,"price":3.5}],"n":null})");
  auto expr = jsonata::Expression::Compile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!expr.ok()) return 0;
  jsonata::Options opts;
  opts.maxDepth = 200;
  opts.timeLimit = std::chrono::milliseconds(200);
  auto r = expr->Evaluate(&doc, nullptr, opts);
  (void)r;
  return 0;
}
