// The XML conversion on arbitrary bytes, of the whole document or of the
// rows of an XPath as the first byte picks: no crash, no entity expansion
// that runs away, and whatever it accepts is valid JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framing/formats/xml.h"
#include "json/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  formats::XmlOptions o;
  const char* paths[] = {"", "//item", "/*/*", "//@*"};
  o.rowPath = paths[data[0] & 3];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto r = formats::XmlToJson(text, o);
  if (r.ok() && json::Validate(*r)) __builtin_trap();
  return 0;
}
