#include "framing/jsonframer/stream_rows.h"

#include <string>

#include "json/reader.h"

namespace jsonframer::detail {

namespace {

using json::detail::Cursor;

// One object's members into row `row`; false on any syntax problem.
bool readRow(Cursor& c, gframer::RowColumns& rows, size_t row, std::string& key, std::string& text) {
  c.consume('{');
  c.skipWs();
  if (c.consume('}')) return true;
  size_t pos = 0;
  while (true) {
    c.skipWs();
    if (c.peek() != '"') return false;
    key.clear();
    if (c.readString(&key)) return false;
    c.skipWs();
    if (!c.consume(':')) return false;
    c.skipWs();
    gframer::Column& col = rows.columnAt(pos++, key);
    char ch = c.peek();
    if (ch == '"') {
      text.clear();
      if (c.readString(&text)) return false;
      col.setString(row, text);
    } else if (ch == '-' || (ch >= '0' && ch <= '9')) {
      double d;
      if (c.readNumber(&d)) return false;
      col.setNumber(row, d);
    } else if (ch == '{' || ch == '[') {
      json::Value v;
      if (c.readValue(&v)) return false;
      col.setValue(row, v);
    } else if (c.literal("true")) {
      col.setBool(row, true);
    } else if (c.literal("false")) {
      col.setBool(row, false);
    } else if (c.literal("null")) {
      col.setNull(row);
    } else {
      return false;
    }
    c.skipWs();
    if (c.consume(',')) continue;
    return c.consume('}');
  }
}

}  // namespace

std::optional<data::FramePtr> StreamRowsFrame(std::string_view text, const gframer::FrameBuildOptions& options) {
  Cursor c(text);
  c.skipWs();
  if (!c.consume('[')) return std::nullopt;
  c.skipWs();
  if (c.peek() != '{') return std::nullopt;
  gframer::RowColumns rows;
  std::string key, scratch;
  size_t row = 0;
  while (true) {
    c.skipWs();
    if (c.peek() == '{') {
      if (!readRow(c, rows, row, key, scratch)) return std::nullopt;
    } else {
      json::Value ignored;  // not a row: null in every column
      if (c.readValue(&ignored)) return std::nullopt;
    }
    row++;
    c.skipWs();
    if (c.consume(',')) continue;
    if (c.consume(']')) break;
    return std::nullopt;
  }
  c.skipWs();
  if (!c.atEnd()) return std::nullopt;
  rows.finish(row);
  return gframer::RowsToFrame(std::move(rows), options);
}

}  // namespace jsonframer::detail
