// Fuzz target: the strict check of pluma-host's spec check (the plugin's
// rules, the spec schema, every expression compiled) on any document. Any
// outcome but a crash, a hang or a sanitizer report is fine.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/pluginspec/strictcheck/strict_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  auto report = strictcheck::Check(std::string_view(reinterpret_cast<const char*>(data), size), env);
  (void)report;
  return 0;
}
