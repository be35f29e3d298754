// Fuzz target: frame JSON as a host or another plugin sends it, read as one
// data response and as a whole query response; what reads is written back
// and must read again. Any outcome but a crash, a hang or a sanitizer
// report is fine.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/response_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = backend::UnmarshalDataResponseJSON(text); r.ok()) {
    auto out = backend::MarshalDataResponseJSON(*r);
    if (out.ok() && !backend::UnmarshalDataResponseJSON(*out).ok()) __builtin_trap();
  }
  if (auto r = backend::UnmarshalQueryDataResponseJSON(text); r.ok()) {
    auto out = backend::MarshalQueryDataResponseJSON(*r);
    if (out.ok() && !backend::UnmarshalQueryDataResponseJSON(*out).ok()) __builtin_trap();
  }
  return 0;
}
