// Text forms of generic JSON values as parameters need them: the default
// text form used for URL values and messages, and number/boolean parsing of
// parameter texts.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace pluginclient {

// The default text form: text as is, numbers in their shortest exact
// decimal form (exponent only below 1e-4 or from 1e21 up), true/false,
// "<nil>" for null, lists as "[a b]", objects as "map[k:v ...]" with keys in
// ascending order.
std::string FormatValue(const json::Value& v);

// A decimal floating-point text (optional sign, "inf"/"infinity"/"nan" in
// any case). Errors: parsing "<text>": invalid syntax / value out of range.
base::Result<double> ParseNumberText(std::string_view text);

// "1", "t", "T", "TRUE", "true", "True" and the false forms "0", "f", "F",
// "FALSE", "false", "False". Error: parsing "<text>": invalid syntax.
base::Result<bool> ParseBoolText(std::string_view text);

}  // namespace pluginclient
