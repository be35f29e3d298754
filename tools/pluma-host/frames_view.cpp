/*
 * Reads a data frame from JSON and prints it as an aligned table, CSV or one JSON object per line.
 * Parsing turns the column-wise values into rows and keeps each cell twice: as display text for
 * the table and CSV, and as the original JSON value for NDJSON. The renderers index rows, types
 * and headers by column number, so these must have equal lengths, as the parser makes them.
 */
#include "frames_view.h"

#include <algorithm>

#include "base/format.h"
#include "display_width.h"
#include "json/parse.h"
#include "json/write.h"

namespace plumahost {

namespace {

// Arrays and objects are shown as their JSON text, or "?" if they cannot be written.
std::string cellText(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::String: return v.asString();
    case json::Kind::Bool: return v.asBool() ? "true" : "false";
    case json::Kind::Number: return base::FormatFloat(v.asNumber(), 21);
    default: {
      auto w = json::Write(v);
      return w.ok() ? *w : "?";
    }
  }
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles inner quotes:
// a"b becomes "a""b".
std::string csvField(const std::string& s) {
  if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::vector<std::string> headers(const FrameView& f, bool withTypes) {
  std::vector<std::string> out = f.columns;
  if (withTypes)
    for (size_t c = 0; c < out.size(); c++)
      if (!f.types[c].empty()) out[c] += " (" + f.types[c] + ")";
  return out;
}

}  // namespace

base::Result<FrameView> ParseFrameJSON(const std::string& text) {
  auto doc = json::Parse(text);
  if (!doc.ok()) return base::Errorf("frame is not JSON: %w", doc.error());
  FrameView f;
  f.raw = *doc;
  const json::Value* schema = doc->find("schema");
  // A missing schema is an error, while missing data only gives a frame without rows.
  if (!schema) return base::Error::New("frame has no schema");
  if (const auto* n = schema->find("name"); n && n->isString()) f.name = n->asString();
  if (const auto* meta = schema->find("meta"))
    if (const auto* q = meta->find("executedQueryString"); q && q->isString()) f.executedQueryString = q->asString();
  size_t rows = 0;
  const json::Value* values = nullptr;
  if (const auto* data = doc->find("data")) values = data->find("values");
  if (const auto* fields = schema->find("fields"); fields && fields->isArray()) {
    for (size_t i = 0; i < fields->size(); i++) {
      const json::Value& field = *fields->at(i);
      std::string name = field.find("name") && field.find("name")->isString() ? field.find("name")->asString() : "";
      std::string type = field.find("type") && field.find("type")->isString() ? field.find("type")->asString() : "";
      // The element type, as "*string" when the column is nullable.
      if (const json::Value* info = field.find("typeInfo")) {
        const json::Value* frameType = info->find("frame");
        const json::Value* nullable = info->find("nullable");
        if (frameType && frameType->isString()) {
          // The frame type from typeInfo replaces the plain type when present.
          type = (nullable && nullable->isBool() && nullable->asBool() ? "*" : "") + frameType->asString();
        }
      }
      // Added even when the name is empty, so that column c here stays column c in data.values.
      f.columns.push_back(name);
      f.types.push_back(type);
      // The longest column sets the row count. With columns of 3 and 2 values there are three
      // rows, and the last has an empty text in the second column.
      if (values && values->at(i)) rows = std::max(rows, values->at(i)->size());
    }
  }
  for (size_t r = 0; r < rows; r++) {
    std::vector<std::string> row;
    std::vector<json::Value> cells;
    for (size_t c = 0; c < f.columns.size(); c++) {
      const json::Value* col = values ? values->at(c) : nullptr;
      const json::Value* cell = col ? col->at(r) : nullptr;
      // A cell that is absent shows as empty text, unlike a JSON null, which shows as "null".
      row.push_back(cell ? cellText(*cell) : "");
      cells.push_back(cell ? *cell : json::Value());
    }
    f.rows.push_back(std::move(row));
    f.cells.push_back(std::move(cells));
  }
  return f;
}

std::string RenderTable(const FrameView& f, bool withTypes) {
  std::vector<std::string> head = headers(f, withTypes);
  std::vector<size_t> w(head.size());
  for (size_t c = 0; c < head.size(); c++) {
    // Widths are in terminal columns, not bytes, so wide characters and accents still line up.
    w[c] = DisplayWidth(head[c]);
    for (const auto& row : f.rows) w[c] = std::max(w[c], DisplayWidth(row[c]));
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (size_t c = 0; c < cells.size(); c++) {
      out += c ? " | " : "";
      out += cells[c];
      // The last column is not padded, which avoids trailing spaces. w[c] is the widest cell of
      // the column, so the unsigned subtraction cannot wrap.
      if (c + 1 < cells.size()) out.append(w[c] - DisplayWidth(cells[c]), ' ');
    }
    return out + "\n";
  };
  std::string out = line(head);
  std::string rule;
  // "-+-" is as wide as " | ", so the plus signs fall under the bars: widths 2 and 3 give
  // "---+----".
  for (size_t c = 0; c < w.size(); c++) rule += (c ? "-+-" : "") + std::string(w[c], '-');
  out += rule + "\n";
  for (const auto& row : f.rows) out += line(row);
  out += base::Sprintf("(%d %s)\n", static_cast<int64_t>(f.rows.size()), f.rows.size() == 1 ? "row" : "rows");
  return out;
}

std::string RenderCSV(const FrameView& f, bool withTypes) {
  std::string out;
  auto line = [&](const std::vector<std::string>& cells) {
    for (size_t c = 0; c < cells.size(); c++) out += (c ? "," : "") + csvField(cells[c]);
    out += "\n";
  };
  line(headers(f, withTypes));
  for (const auto& row : f.rows) line(row);
  return out;
}

std::string RenderNDJSON(const FrameView& f) {
  std::string out;
  // Uses the JSON values rather than the display text, so numbers and booleans keep their type.
  for (const auto& row : f.cells) {
    json::Object obj;
    for (size_t c = 0; c < row.size(); c++) obj.set(f.columns[c], row[c]);
    auto text = json::Write(json::Value(std::move(obj)));
    if (text.ok()) out += *text + "\n";
  }
  return out;
}

}  // namespace plumahost
