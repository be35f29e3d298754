// Fuzz target: a plugin spec document is loaded (with the server URL
// overrides) and, when it loads, validated and written back as the editors
// receive it. Any outcome but a crash, a hang or a sanitizer report is fine.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sdk/pluginspec/spec_json.h"
#include "sdk/pluginspec/load.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto env = [](const std::string& name) -> std::optional<std::string> {
    if (name.size() % 3 == 0) return "http://127.0.0.1:1/" + name;
    return std::nullopt;
  };
  auto spec = pluginspec::Load(std::string_view(reinterpret_cast<const char*>(data), size), env);
  if (!spec.ok()) return 0;
  (void)spec->Validate();
  (void)pluginspec::Marshal(*spec);
  return 0;
}
