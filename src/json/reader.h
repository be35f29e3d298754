// Hand-written strict JSON reader: the reference behaviour for validity and
// the source of precise error messages (with byte offsets). The fast path in
// parse.cpp defers to it whenever the accelerated parser rejects a text.
#pragma once

#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace json::detail {

// Parses text; with validateOnly no value is built and number ranges are
// not checked (the result is then null on success).
base::Result<Value> ReadStrict(std::string_view text, bool validateOnly);

}  // namespace json::detail
