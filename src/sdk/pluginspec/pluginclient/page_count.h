// How many items a page's answer holds: the number offset paging works
// with (short page, empty page, offset growth, total reached). It counts
// what the server sent, never the rows a filtering root selector kept, so
// a filter never changes which pages are fetched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "data/frame.h"
#include "json/value.h"
#include "sdk/pluginspec/spec.h"

namespace pluginclient {

// The leading plain path of a root selector: the member names, separated
// by ".", it starts with ("rows" for rows[id != "x"], "data.items" for
// $.data.items.name); "" when it reads the document itself ("", "$",
// "$[...]"); nothing when it starts otherwise (a function, a literal) or
// indexes the list ("results[0].series", "items.0": one element is no
// item count).
std::optional<std::string> leadingPlainPath(std::string_view selector);

// The value a JSONata expression selects from a JSON body, nothing when it
// selects nothing: the one way the total, count and cursor selectors are
// evaluated (bounded in time and depth). Errors: the selector does not
// compile, the body is not JSON, the evaluation fails.
base::Result<std::optional<json::Value>> selectFromBody(std::string_view body, std::string_view selector,
                                                         const base::Context* ctx);

// A count selected from a JSON body by a JSONata expression. Errors: those
// of selectFromBody.
// Nothing when it selects nothing or no count: a number is truncated toward
// zero, a text is trimmed and read as a decimal integer, anything else or a
// negative count is none.
base::Result<std::optional<int64_t>> selectCount(std::string_view body, std::string_view selector,
                                                 const base::Context* ctx);

// The page's item count: the definition's `pagination.countSelector`
// (JSONata over the body) when set; else the length of the list the root
// selector's leading plain path reaches in the body; else the largest row
// count among the page's frames. A count selector that fails or gives no
// non-negative number fails the page.
base::Result<int64_t> pageItemCount(const base::Context& ctx, std::string_view body,
                                    const pluginspec::Query& definition, const data::Frames& frames);

}  // namespace pluginclient
