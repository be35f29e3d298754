// Fuzz target: a Link header value from a service's answer is parsed and
// every reference is resolved against a request URL taken from the input's
// first line, as pagination follows "next" links. Any outcome but a crash,
// a hang or a sanitizer report is fine.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sdk/pluginspec/pluginclient/link_header.h"
#include "sdk/pluginspec/pluginclient/url_resolve.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view base = nl == std::string_view::npos ? std::string_view("https://api.example/items?page=1")
                                                       : in.substr(0, nl);
  std::string_view header = nl == std::string_view::npos ? in : in.substr(nl + 1);
  for (const auto& ref : pluginclient::parseLinkHeader(header)) {
    (void)pluginclient::resolveURL(base, ref.url);
    auto parsed = pluginclient::ParseURLReference(ref.url);
    if (parsed.ok()) (void)pluginclient::RemoveDotSegments(parsed->path);
  }
  (void)pluginclient::resolveURL(base, header);
  return 0;
}
