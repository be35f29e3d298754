// The CSV reader on arbitrary bytes, with each delimiter, header and
// comment setting the first byte picks: no crash, and whatever it accepts
// is valid JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framing/formats/csv.h"
#include "json/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  formats::CsvOptions o;
  const char delimiters[] = {',', '\t', ';', '|'};
  o.delimiter = delimiters[data[0] & 3];
  o.header = (data[0] & 4) == 0;
  if (data[0] & 8) o.comment = "#";
  if (data[0] & 16) o.textColumns.insert("a");
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto r = formats::CsvToJson(text, o);
  if (r.ok() && json::Validate(*r)) __builtin_trap();
  return 0;
}
