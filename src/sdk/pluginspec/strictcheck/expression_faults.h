// Every JSONata expression of a spec compiled: root selectors, error and
// body error selectors, total, count and cursor selectors, parameter expressions. The plugin compiles
// them only when a query runs; a spec check finds them all at once.
#pragma once

#include <vector>

#include "sdk/pluginspec/check.h"
#include "sdk/pluginspec/spec.h"

namespace strictcheck {

// One fault per expression that does not compile, at its member path
// ("$defs.queries.q.parsingOptions.rootSelector"), naming the language's
// error code, the character position and its message.
std::vector<pluginspec::SpecFault> ExpressionFaults(const pluginspec::Spec& spec);

}  // namespace strictcheck
