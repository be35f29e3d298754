// The macro expander of one query: time macros of its time range and, when
// the request names a user, the user macros.
#pragma once

#include <optional>

#include "framing/macros/macros.h"
#include "sdk/pluginspec/pluginclient/params.h"

namespace pluginclient {

MacroExpander QueryMacros(const macros::TimeRange& range, std::optional<macros::User> user);

// PrepareParams with the query's time range and optional user.
base::Result<ParamValues> PrepareParams(const ParamValues& queryParams,
                                        const std::vector<pluginspec::QueryParam>& definitions,
                                        const Variables& variables,
                                        const macros::TimeRange& range,
                                        const std::optional<macros::User>& user);

}  // namespace pluginclient
