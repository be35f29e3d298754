// The names people read for a field's element type: "number", "string",
// "time", "boolean", "json", "int64" ("?" appended when the field holds
// nulls), in place of the storage names of the frame JSON ("*float64",
// "json.RawMessage").
#pragma once

#include <string>
#include <string_view>

namespace plumahost {

// frameType is the frame JSON's typeInfo "frame" member ("float64",
// "time.Time", ...); an unknown name is returned as it is.
std::string ProductTypeName(std::string_view frameType, bool nullable);

}  // namespace plumahost
