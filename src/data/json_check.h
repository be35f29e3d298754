// A small strict JSON validator for raw JSON cells: decides whether a
// stored text can be written into a document as it is.
#pragma once

#include <string_view>

namespace data {

// True when s (surrounding white space allowed) is exactly one JSON value.
bool IsValidJSONValue(std::string_view s);

}  // namespace data
