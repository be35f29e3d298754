/*
 * Binds a query's time range and optional user into a macro expander, and prepares parameters with
 * that expander plus an expression scope over the same range.
 */
#include "sdk/pluginspec/pluginclient/macro_expander.h"

namespace pluginclient {

MacroExpander QueryMacros(const macros::TimeRange& range, std::optional<macros::User> user) {
  return [range, user = std::move(user)](std::string_view text) -> base::Result<std::string> {
    // The pointer refers to the closure's own copy of the user; null means the request named none.
    return macros::ApplyMacros(text, range, user ? &*user : nullptr);
  };
}

base::Result<ParamValues> PrepareParams(const ParamValues& queryParams,
                                        const std::vector<pluginspec::QueryParam>& definitions,
                                        const Variables& variables,
                                        const macros::TimeRange& range,
                                        const std::optional<macros::User>& user) {
  return PrepareParams(queryParams, definitions, variables, QueryMacros(range, user), ExpressionScope{&range, nullptr});
}

}  // namespace pluginclient
