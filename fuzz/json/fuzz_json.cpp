// Parser, validator and writer on arbitrary bytes: no crash, a parsed
// value writes and parses back to an equal value, and the compact document
// reads every text as the parser does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framing/jsonframer/framer.h"
#include "json/document.h"
#include "json/parse.h"
#include "json/write.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::Parse(text);
  bool valid = !json::Validate(text);
  if (v.ok() && !valid) __builtin_trap();
  if (v.ok()) {
    auto w = json::Write(*v);
    if (!w.ok()) __builtin_trap();
    auto back = json::Parse(*w);
    if (!back.ok() || !(*back == *v)) __builtin_trap();
  }
  auto doc = json::Document::Parse(text);
  if (doc.ok() != v.ok()) __builtin_trap();
  if (doc.ok() && !((*doc)->root().toValue() == *v)) __builtin_trap();
  if (size < 4096) (void)jsonframer::ToFrames(text, {});
  return 0;
}
