// Renders frames received in their JSON encoding as an aligned table, CSV
// or JSON, and pulls out what an operator wants to see (executed URL).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "json/value.h"

namespace plumahost {

struct FrameView {
  std::string name;
  std::string executedQueryString;
  std::vector<std::string> columns;  // "name (type)"
  std::vector<std::vector<std::string>> rows;
  json::Value raw;
};

// Reads one frame JSON document.
base::Result<FrameView> ParseFrameJSON(const std::string& text);

std::string RenderTable(const FrameView& f);
std::string RenderCSV(const FrameView& f);

}  // namespace plumahost
