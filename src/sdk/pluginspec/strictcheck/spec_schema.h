// The spec schema (schema/spec.schema.json at build time), compiled in.
#pragma once

#include <string_view>

namespace strictcheck {

std::string_view SpecSchemaJSON();

}  // namespace strictcheck
