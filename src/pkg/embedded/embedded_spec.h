// The plugin spec document compiled into this executable.
#pragma once

#include <string_view>

namespace embedded {

// The bytes of the spec JSON document (src/pkg/spec.json at build time).
std::string_view PluginSpecJSON();

}  // namespace embedded
