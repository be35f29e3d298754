// Steps over JSON values on the text, as strictly as the document parse
// checks them, without building anything: for readers that take one part
// of a document (a list of rows) and must still know the rest is valid.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "json/reader.h"

namespace jsonframer::detail {

struct WalkOptions {
  // Numbers must fit a 64-bit float, as json::Parse requires (json::Validate
  // accepts any).
  bool checkRange = true;
  // The value starting at this offset is left to take (with the number of
  // arrays and objects around it), which must step over it and say whether
  // it could. npos: none.
  size_t handAt = std::string_view::npos;
  std::function<bool(json::detail::Cursor&, size_t depth)> take;
};

// Steps over the value at c, which sits inside depth arrays and objects;
// false when it is not valid (syntax, UTF-8, nesting beyond kMaxDepth).
bool SkipValue(json::detail::Cursor& c, size_t depth, const WalkOptions& options = {});

}  // namespace jsonframer::detail
