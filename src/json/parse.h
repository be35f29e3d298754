// Strict JSON parsing into the generic value. The whole text must be one
// JSON value with optional surrounding white space (RFC 8259); strings must
// be valid UTF-8. Numbers become 64-bit floats (integers beyond 2^53 lose
// precision); a number outside the float range is an error. Objects keep
// their members in document order; for a duplicate key the later value
// wins at the position of the first. Nesting deeper than kMaxDepth arrays
// and objects is an error, so hostile input cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace json {

inline constexpr size_t kMaxDepth = 10000;

// Parses the whole text.
base::Result<Value> Parse(std::string_view text);

// Checks that the text is syntactically valid JSON without building a value.
// Unlike Parse, numbers outside the float range are accepted: they are valid
// syntax. Returns nil when valid.
base::Error Validate(std::string_view text);

// True when the text is empty or white space only.
bool IsBlank(std::string_view text);

}  // namespace json
