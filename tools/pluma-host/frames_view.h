// Renders frames received in their JSON encoding as an aligned table, CSV,
// JSON or one JSON object per row, and pulls out what an operator wants to
// see (executed URL).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "json/value.h"

namespace plumahost {

struct FrameView {
  std::string name;
  std::string executedQueryString;
  std::vector<std::string> columns;  // field names
  std::vector<std::string> types;    // "string", "*time" (nullable)
  std::vector<std::vector<std::string>> rows;
  std::vector<std::vector<json::Value>> cells;  // rows as JSON values
  json::Value raw;
};

// Reads one frame JSON document.
base::Result<FrameView> ParseFrameJSON(const std::string& text);

// Columns aligned by display width; withTypes adds "(type)" to each header.
std::string RenderTable(const FrameView& f, bool withTypes);
std::string RenderCSV(const FrameView& f, bool withTypes);
// One JSON object per row, keyed by field name.
std::string RenderNDJSON(const FrameView& f);

}  // namespace plumahost
