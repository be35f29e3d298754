// Parameter preparation: turns the values an incoming query carries into
// typed values for each declared parameter, with defaults, data source
// variables and time/user macros applied.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "framing/macros/macros.h"
#include "sdk/pluginspec/pluginclient/query.h"
#include "sdk/pluginspec/spec.h"

namespace pluginclient {

// Expands the time and user macros in a text for one query (bound to its
// time range and user). An empty function leaves texts unchanged.
using MacroExpander = std::function<base::Result<std::string>(std::string_view text)>;

// What a parameter's expression sees besides the parameters prepared
// before it: the query's time range (as $from and $to, Unix milliseconds)
// and the call it serves (its end or deadline stops the evaluation).
struct ExpressionScope {
  const macros::TimeRange* range = nullptr;  // nullptr: the zero range
  const base::Context* context = nullptr;
};

// Prepares the query's params against the parameter definitions, in
// dependency order (each after the parameters its default or expression
// refers to; otherwise in definition order); keys no definition declares
// are dropped. A {key} in a default takes the prepared value of that
// parameter. A parameter with an expression takes the expression's value,
// evaluated over the parameters prepared so far (and its own value from the
// query or its default, under its own key) with $variables, $from and $to;
// a result of nothing or "" counts as no value. Marker errors: "missing
// query parameter", "missing variable".
base::Result<ParamValues> PrepareParams(const ParamValues& queryParams,
                                        const std::vector<pluginspec::QueryParam>& definitions,
                                        const Variables& variables, const MacroExpander& macros,
                                        const ExpressionScope& scope = {});

// Replaces every ${name} (name of letters, '_' and '-') by the variable's
// value, or by nothing when the variable has no value; the time macros
// ${__from}, ${__to}, ${__timeFrom} and ${__timeTo} are left for macro
// expansion. In strict mode each missing name adds "variable %s not
// found" and each empty one "variable %s has no value"; the returned error
// joins them and comes with the substituted text.
std::pair<std::string, base::Error> substituteVariablesInDefault(std::string_view text,
                                                                 const Variables& variables,
                                                                 bool strict);

}  // namespace pluginclient
