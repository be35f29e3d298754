// Readers of the metadata records from parsed JSON (simdjson DOM), used by
// the frame JSON reader.
#pragma once

#include <string>
#include <string_view>

#include <simdjson.h>

#include "base/result.h"
#include "data/field_config.h"
#include "data/frame_meta.h"
#include "json/value.h"

namespace data {

using JsonElem = simdjson::dom::element;

json::Value ToJsonValue(JsonElem e);
// Go-style kind name for messages: "float64", "string", "bool",
// "[]interface {}", "map[string]interface {}", "<nil>".
std::string JsonKindName(JsonElem e);
base::Result<FieldConfig> ReadFieldConfig(JsonElem e);
base::Result<FrameMeta> ReadFrameMeta(JsonElem e);
base::Error ReadFieldConfigMembers(simdjson::dom::object o, FieldConfig& c, bool allowValue, double* value);

// Whole documents.
base::Result<FieldConfig> UnmarshalFieldConfig(std::string_view json);
base::Result<FrameMeta> UnmarshalFrameMeta(std::string_view json);

}  // namespace data
