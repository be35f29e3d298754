// The spec schema applied to a spec document: every place where the
// document leaves the schema (an unknown or misspelt member, a value
// outside an enumeration, a missing member, a value of the wrong type).
#pragma once

#include <vector>

#include "json/value.h"
#include "sdk/pluginspec/check.h"

namespace strictcheck {

// Faults of doc against the compiled-in schema, each with the member path
// ("$defs.queries.issues.params[0].in") and a message in this system's
// words. Empty when the document conforms.
std::vector<pluginspec::SpecFault> SchemaFaults(const json::Value& doc);

}  // namespace strictcheck
