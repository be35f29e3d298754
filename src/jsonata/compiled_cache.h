// The one way the plugin compiles expressions that come from specs and
// queries: compiled once per text and shared. A data source's selectors are
// the same on every call and every page, and a compiled Expression is
// immutable and safe to evaluate from many threads.
//
//   auto expr = jsonata::CompileCached(selector);
//   if (!expr.ok()) ...                 // syntax error, as from Compile
//   auto r = (*expr)->Evaluate(&input, nullptr, options);
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "jsonata/jsonata.h"

namespace jsonata {

// The compiled expression for text, from the process-wide cache. Failed
// compilations are not kept. The cache is bounded; when full it starts over.
base::Result<std::shared_ptr<const Expression>> CompileCached(std::string_view text);

}  // namespace jsonata
