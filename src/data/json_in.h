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

// Containers by value: iterating `e.get_array().value()` directly would
// bind to a temporary that is gone before the loop body runs.
inline simdjson::dom::array ArrayOf(JsonElem e) {
  simdjson::dom::array a;
  auto err = e.get_array().get(a);
  (void)err;
  return a;
}
inline simdjson::dom::object ObjectOf(JsonElem e) {
  simdjson::dom::object o;
  auto err = e.get_object().get(o);
  (void)err;
  return o;
}

json::Value ToJsonValue(JsonElem e);

class Frame;
// A frame object of frame JSON already parsed as part of a larger document
// (Frame::UnmarshalJSON on its text): its numbers keep their exact form.
base::Error ReadFrameJSON(Frame& frame, JsonElem e);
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
