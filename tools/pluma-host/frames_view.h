// Renders frames received in their JSON encoding as an aligned table, CSV
// or one JSON object per row, for people: value columns named with their
// labels, times and numbers written readably, and pulls out what an
// operator wants to see (the executed URL).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "cell_text.h"
#include "json/value.h"

namespace plumahost {

struct ColumnView {
  std::string name;
  std::string labels;       // {job="api", zone="eu"}, or "" without labels
  std::string elementType;  // "float64", "time.Time", ... ("" when not given)
  bool nullable = false;
  std::string title() const { return name + labels; }
};

struct FrameView {
  std::string name;
  std::string executedQueryString;
  std::vector<ColumnView> columns;
  std::vector<std::vector<json::Value>> cells;  // rows as JSON values
  json::Value raw;
  // The frame's name and the labels its labelled columns share, as a
  // table's heading ("" when it has neither).
  std::string heading() const;
};

struct RenderOptions {
  bool types = false;  // "(type)" after each column title
  bool raw = false;    // every digit of a number
  TimeFormat timeFormat = TimeFormat::RFC3339;
};

// Reads one frame JSON document.
base::Result<FrameView> ParseFrameJSON(const std::string& text);

// Columns aligned by display width, headed by the frame's heading.
std::string RenderTable(const FrameView& f, const RenderOptions& o);
// Numbers keep every digit in CSV and NDJSON; times follow the format.
std::string RenderCSV(const FrameView& f, const RenderOptions& o);
// One JSON object per row, keyed by column title.
std::string RenderNDJSON(const FrameView& f, const RenderOptions& o);

}  // namespace plumahost
