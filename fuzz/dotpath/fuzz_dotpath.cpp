// Dot-path lookup on arbitrary document text and paths: the first line of
// the input is the path, the rest the document.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/dotpath.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view path = nl == std::string_view::npos ? in : in.substr(0, nl);
  std::string_view doc = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  auto r = json::GetPath(doc, path);
  (void)r.text();
  return 0;
}
