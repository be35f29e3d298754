/*
 * Turns one frame's JSON into a FrameView and prints that view as an aligned table, CSV or one
 * object per row. ParseFrameJSON turns the column-wise values into rows and gives each row one
 * cell per column; the renderers look columns up by cell position and depend on that. Table and
 * CSV share the same header and cell text helpers, while NDJSON keeps the JSON values and converts
 * just the times. The whole document stays in raw because heading() compares labels key by key,
 * which the columns hold merely as finished text.
 */
#include "frames_view.h"

#include <algorithm>
#include <map>

#include "base/format.h"
#include "display_width.h"
#include "type_names.h"
#include "json/parse.h"
#include "json/write.h"

namespace plumahost {

namespace {

// Gives null both for a missing member and for one that is not a string, so callers handle the two
// alike. The pointer leads into v and must not outlive it.
const std::string* stringAt(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->isString() ? &m->asString() : nullptr;
}

std::string labelsText(const std::map<std::string, std::string>& labels) {
  if (labels.empty()) return "";
  std::string out = "{";
  // The text starts as "{", so a size above 1 means a label is already there and a comma is due.
  // The map sorts by key, so equal label sets give equal text.
  for (const auto& [k, v] : labels) out += (out.size() > 1 ? ", " : "") + k + "=\"" + v + "\"";
  return out + "}";
}

bool isTime(const ColumnView& c) { return c.elementType == "time.Time"; }
// Integers keep every digit; only fractions are rounded for reading.
bool isFloat(const ColumnView& c) { return c.elementType.empty() || c.elementType.rfind("float", 0) == 0; }

// A cell as text; readable numbers unless raw.
std::string cellText(const ColumnView& c, const json::Value& v, const RenderOptions& o, bool readable) {
  switch (v.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::String: return v.asString();
    case json::Kind::Bool: return v.asBool() ? "true" : "false";
    case json::Kind::Number:
      // Tested before the float rule, so times follow timeFormat even in CSV and with raw set.
      if (isTime(c)) return TimeText(v.asNumber(), o.timeFormat);
      // Rounding needs three things at once: a readable layout, raw off, and a float or untyped
      // column. An int64 column therefore keeps its digits in the table too.
      return readable && !o.raw && isFloat(c) ? ReadableNumber(v.asNumber()) : ExactNumber(v.asNumber());
    default: {
      // Arrays and objects inside a cell are shown as their JSON text.
      auto w = json::Write(v);
      return w.ok() ? *w : "?";
    }
  }
}

std::string csvField(const std::string& s) {
  // Line breaks call for quotes as well as commas, or one cell would split into two records. Inner
  // quotes are doubled: 5" pipe becomes "5"" pipe".
  if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::vector<std::string> headers(const FrameView& f, const RenderOptions& o) {
  std::vector<std::string> out;
  for (const auto& c : f.columns) {
    std::string type = ProductTypeName(c.elementType, c.nullable);
    // The type name is checked for being empty so that no column ends in " ()".
    out.push_back(c.title() + (o.types && !type.empty() ? " (" + type + ")" : ""));
  }
  return out;
}

std::vector<std::vector<std::string>> rowTexts(const FrameView& f, const RenderOptions& o, bool readable) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& cells : f.cells) {
    std::vector<std::string> row;
    for (size_t c = 0; c < cells.size(); c++) row.push_back(cellText(f.columns[c], cells[c], o, readable));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

// Intersects the label sets of the labelled fields. With {job="api", zone="eu"} and {job="api",
// zone="us"} the heading keeps {job="api"}; fields without a labels object do not take part.
std::string FrameView::heading() const {
  // The labels every labelled column has with the same value.
  std::map<std::string, std::string> shared;
  bool first = true;
  std::vector<std::map<std::string, std::string>> all;
  if (const json::Value* schema = raw.find("schema"))
    if (const json::Value* fields = schema->find("fields"); fields && fields->isArray())
      for (size_t i = 0; i < fields->size(); i++)
        if (const json::Value* l = fields->at(i)->find("labels"); l && l->isObject()) {
          std::map<std::string, std::string> m;
          for (const auto& [k, v] : l->asObject()) m[k] = v.isString() ? v.asString() : "";
          all.push_back(std::move(m));
        }
  for (const auto& m : all) {
    // The first set seeds the result, since intersecting with the initial empty map would leave
    // nothing.
    if (first) {
      shared = m;
      first = false;
      continue;
    }
    for (auto it = shared.begin(); it != shared.end();) {
      auto other = m.find(it->first);
      // erase returns the following iterator, so the loop header must not advance it as well.
      it = other == m.end() || other->second != it->second ? shared.erase(it) : std::next(it);
    }
  }
  return name + labelsText(shared);
}

// Only text that does not parse and a missing schema are errors. Without a name, types or data the
// matching parts of the view stay empty.
base::Result<FrameView> ParseFrameJSON(const std::string& text) {
  auto doc = json::Parse(text);
  if (!doc.ok()) return base::Errorf("frame is not JSON: %w", doc.error());
  FrameView f;
  // Copied, not moved: the pointers taken below lead into doc and must stay valid until the rows
  // are built.
  f.raw = *doc;
  const json::Value* schema = doc->find("schema");
  if (!schema) return base::Error::New("frame has no schema");
  if (const auto* n = stringAt(*schema, "name")) f.name = *n;
  if (const auto* meta = schema->find("meta"))
    if (const auto* q = stringAt(*meta, "executedQueryString")) f.executedQueryString = *q;
  size_t rows = 0;
  const json::Value* values = nullptr;
  if (const auto* data = doc->find("data")) values = data->find("values");
  if (const auto* fields = schema->find("fields"); fields && fields->isArray()) {
    for (size_t i = 0; i < fields->size(); i++) {
      const json::Value& field = *fields->at(i);
      ColumnView c;
      if (const auto* n = stringAt(field, "name")) c.name = *n;
      if (const json::Value* info = field.find("typeInfo")) {
        if (const auto* t = stringAt(*info, "frame")) c.elementType = *t;
        const json::Value* nullable = info->find("nullable");
        c.nullable = nullable && nullable->isBool() && nullable->asBool();
      }
      if (const json::Value* l = field.find("labels"); l && l->isObject()) {
        std::map<std::string, std::string> m;
        for (const auto& [k, v] : l->asObject()) m[k] = v.isString() ? v.asString() : "";
        c.labels = labelsText(m);
      }
      f.columns.push_back(std::move(c));
      // The longest column sets the row count, so columns of 3 and 2 values give 3 rows.
      if (values && values->at(i)) rows = std::max(rows, values->at(i)->size());
    }
  }
  for (size_t r = 0; r < rows; r++) {
    std::vector<json::Value> cells;
    for (size_t c = 0; c < f.columns.size(); c++) {
      const json::Value* col = values ? values->at(c) : nullptr;
      const json::Value* cell = col ? col->at(r) : nullptr;
      // A column that is too short, or absent from the data, gets a default value here; the row
      // would otherwise be shorter than the column list and shift its later cells.
      cells.push_back(cell ? *cell : json::Value());
    }
    f.cells.push_back(std::move(cells));
  }
  return f;
}

std::string RenderTable(const FrameView& f, const RenderOptions& o) {
  std::vector<std::string> head = headers(f, o);
  std::vector<std::vector<std::string>> rows = rowTexts(f, o, true);
  std::vector<size_t> w(head.size());
  for (size_t c = 0; c < head.size(); c++) {
    w[c] = DisplayWidth(head[c]);
    // Widths are measured on the finished text, after rounding and time formatting, because that
    // is what gets printed.
    for (const auto& row : rows) w[c] = std::max(w[c], DisplayWidth(row[c]));
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (size_t c = 0; c < cells.size(); c++) {
      out += c ? " | " : "";
      out += cells[c];
      // The last cell is not padded, so lines have no trailing fill. The unsigned subtraction
      // cannot wrap, as w[c] is the maximum over the header and the rows printed here.
      if (c + 1 < cells.size()) out.append(w[c] - DisplayWidth(cells[c]), ' ');
    }
    return out + "\n";
  };
  std::string out;
  if (std::string h = f.heading(); !h.empty()) out += h + "\n";
  out += line(head);
  std::string rule;
  // "-+-" is as wide as " | ", which puts each plus sign under a bar.
  for (size_t c = 0; c < w.size(); c++) rule += (c ? "-+-" : "") + std::string(w[c], '-');
  out += rule + "\n";
  for (const auto& row : rows) out += line(row);
  out += base::Sprintf("(%d %s)\n", static_cast<int64_t>(rows.size()), rows.size() == 1 ? "row" : "rows");
  return out;
}

std::string RenderCSV(const FrameView& f, const RenderOptions& o) {
  std::string out;
  auto line = [&](const std::vector<std::string>& cells) {
    // Headers pass through csvField too: a title such as up{job="api"} contains quotes and has to
    // be escaped.
    for (size_t c = 0; c < cells.size(); c++) out += (c ? "," : "") + csvField(cells[c]);
    out += "\n";
  };
  line(headers(f, o));
  for (const auto& row : rowTexts(f, o, false)) line(row);
  return out;
}

std::string RenderNDJSON(const FrameView& f, const RenderOptions& o) {
  std::string out;
  for (const auto& row : f.cells) {
    json::Object obj;
    for (size_t c = 0; c < row.size(); c++) {
      const ColumnView& col = f.columns[c];
      // A null in a time column is not a number and stays null. With the Epoch format the original
      // number is passed on.
      if (isTime(col) && row[c].isNumber() && o.timeFormat != TimeFormat::Epoch)
        obj.set(col.title(), TimeText(row[c].asNumber(), o.timeFormat));
      else
        obj.set(col.title(), row[c]);
    }
    auto text = json::Write(json::Value(std::move(obj)));
    if (text.ok()) out += *text + "\n";
  }
  return out;
}

}  // namespace plumahost
