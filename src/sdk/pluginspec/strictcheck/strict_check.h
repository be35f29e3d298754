// The strict check of a spec file (pluma-host spec check): the plugin's own
// rules, the spec schema, and every JSONata expression compiled. The plugin
// starts with specs that only this check rejects; the check exists so that
// an operator learns of such faults before a query fails on them.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "sdk/pluginspec/check.h"
#include "sdk/pluginspec/load.h"
#include "sdk/pluginspec/spec.h"

namespace strictcheck {

struct Report {
  // The plugin's start-up faults, then the schema's, then expressions that
  // do not compile; each once, with its place ("at $defs.queries.q").
  std::vector<pluginspec::SpecFault> errors;
  // Faults that no rule forbids but that fail when a data source is built
  // or a query runs.
  std::vector<pluginspec::SpecFault> warnings;
  // The spec as the plugin loads it, when it loads.
  std::optional<pluginspec::Spec> spec;
};

Report Check(std::string_view bytes, const pluginspec::EnvLookup& env);

}  // namespace strictcheck
