// Parameter members that the plugin reads but that mean nothing where they
// are written (explode on a parameter that is no list).
#pragma once

#include <vector>

#include "sdk/pluginspec/check.h"
#include "sdk/pluginspec/spec.h"

namespace strictcheck {

// One fault per misplaced member, at its member path
// ("$defs.queries.q.params[0].explode").
std::vector<pluginspec::SpecFault> ParamFaults(const pluginspec::Spec& spec);

}  // namespace strictcheck
