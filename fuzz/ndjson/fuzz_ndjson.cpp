// The NDJSON reader on arbitrary bytes, with no selector, a dot path or a
// JSONata selector as the first byte picks: no crash, and whatever it
// accepts is valid JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framing/formats/ndjson.h"
#include "json/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 8192) return 0;
  formats::NdjsonOptions o;
  const char* selectors[] = {"", "a", "a.b", "$[x > 1]"};
  o.rootSelector = selectors[data[0] & 3];
  o.skipInvalidLines = (data[0] & 4) != 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto r = formats::NdjsonToJson(text, o);
  if (r.ok() && json::Validate(r->json)) __builtin_trap();
  return 0;
}
