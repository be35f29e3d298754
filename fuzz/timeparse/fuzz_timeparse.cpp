// Time layouts and the tolerant time parser on arbitrary text: the first
// line is the layout, the rest the value; formatting any parsed instant
// must not fail either.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framing/macros/macros.h"
#include "framing/utils/timelayout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view layout = nl == std::string_view::npos ? in : in.substr(0, nl);
  std::string_view value = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  if (auto t = utils::ParseTime(layout, value); t.ok()) (void)utils::FormatTime(*t, layout);
  (void)macros::GetTimeFromString(value, layout);
  macros::TimeRange range{utils::Instant::FromUnix(1704067200), utils::Instant::FromUnix(1704153600)};
  (void)macros::ApplyMacros(in, range, nullptr);
  return 0;
}
