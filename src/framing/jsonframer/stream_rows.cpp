#include "framing/jsonframer/stream_rows.h"

#include <string>
#include <type_traits>
#include <vector>

#include "base/answer_budget.h"
#include "json/parse.h"
#include "json/reader.h"
#include "json/write.h"

namespace jsonframer::detail {

namespace {

using json::detail::Cursor;

// Whether a number's text is a whole number of at most 15 digits (not -0):
// its text is then exactly the shortest form the writer gives.
bool plainInteger(std::string_view n) {
  size_t i = !n.empty() && n[0] == '-';
  if (n.size() - i > 15 || n.size() == i || (i && n[i] == '0')) return false;
  for (; i < n.size(); i++)
    if (n[i] < '0' || n[i] > '9') return false;
  return true;
}

// The kind of cell the value starting with ch makes.
gframer::CellKind cellKind(char ch) {
  switch (ch) {
    case '"': return gframer::CellKind::String;
    case '[':
    case '{': return gframer::CellKind::Complex;
    case 't':
    case 'f': return gframer::CellKind::Bool;
    case 'n': return gframer::CellKind::Null;
    default: return gframer::CellKind::Number;
  }
}

// Compact JSON of a list holding no objects, straight from the text (keys
// need sorting only inside objects). Returns false when an object is met or
// the text is not valid; the caller then decodes the value in full.
bool compactList(Cursor& c, std::string& out, std::string& scratch) {
  size_t depth = 0;
  std::string_view sv;
  while (true) {
    c.skipWs();
    char ch = c.peek();
    if (ch == '[') {
      if (++depth + c.depth() > json::kMaxDepth) return false;
      c.consume('[');
      out += '[';
      c.skipWs();
      if (c.consume(']')) {
        out += ']';
        depth--;
      } else {
        continue;
      }
    } else if (ch == '"') {
      if (c.readStringView(&sv, &scratch)) return false;
      json::AppendString(out, sv);
    } else if (ch == '-' || (ch >= '0' && ch <= '9')) {
      const size_t start = c.pos();
      double d;
      if (!c.readNumberFast(&d)) return false;
      std::string_view written = c.text().substr(start, c.pos() - start);
      if (plainInteger(written)) {
        out += written;  // already in its shortest form
      } else if (json::AppendNumber(out, d)) {
        return false;
      }
    } else if (c.literal("true")) {
      out += "true";
    } else if (c.literal("false")) {
      out += "false";
    } else if (c.literal("null")) {
      out += "null";
    } else {
      return false;  // an object, or invalid text
    }
    // After a value: close lists or go on with the next element.
    while (true) {
      if (depth == 0) return true;
      c.skipWs();
      if (c.consume(',')) {
        out += ',';
        break;
      }
      if (!c.consume(']')) return false;
      out += ']';
      depth--;
    }
  }
}

// A member holding an object, flattened into its parent.child columns as
// the general path does. A key met twice in the row with an object in
// either place is left to the general path: there the later value replaces
// the earlier one before anything is flattened.
template <class Rows>
bool readFlattened(Cursor& c, Rows& rows, size_t& pos, size_t row, std::string_view k, int levels,
                   std::vector<std::string>& flatKeys) {
  for (const auto& f : flatKeys)
    if (f == k) return false;
  if (auto* plain = rows.find(k); plain && plain->size() == row + 1) return false;
  json::Value v;
  if (c.readValue(&v)) return false;
  flatKeys.emplace_back(k);
  std::string name(k);
  gframer::AddFlattened(rows, pos, row, name, v, levels);
  return true;
}

// One object's members into row `row`; false on any syntax problem.
template <class Rows>
bool readRow(Cursor& c, Rows& rows, size_t row, std::string& key, std::string& text, int levels,
             std::vector<std::string>& flatKeys) {
  std::string_view sv;
  c.consume('{');
  c.skipWs();
  if (c.consume('}')) return true;
  size_t pos = 0;
  flatKeys.clear();
  while (true) {
    c.skipWs();
    if (c.peek() != '"') return false;
    // Rows usually repeat the previous row's keys in the same order.
    auto* hinted = rows.hinted(pos);
    std::string_view k;
    if (!hinted || !hinted->plainName() || !c.consumePlainString(hinted->name())) {
      if (c.readStringView(&k, &key)) return false;
      hinted = nullptr;
    } else {
      k = hinted->name();
    }
    c.skipWs();
    if (!c.consume(':')) return false;
    c.skipWs();
    char ch = c.peek();
    if (levels > 0) {
      if (ch == '{') {
        if (!readFlattened(c, rows, pos, row, k, levels, flatKeys)) return false;
        c.skipWs();
        if (c.consume(',')) continue;
        return c.consume('}');
      }
      for (const auto& f : flatKeys)
        if (f == k) return false;
    }
    if (!hinted) hinted = &rows.columnAt(pos, k);
    pos++;
    auto& col = *hinted;
    if constexpr (std::is_same_v<Rows, gframer::TypedRows>) {
      // A repeated key whose first value set the column's kind to another
      // than the later value's: the general path decides.
      if (!col.canReplace(row, cellKind(ch))) return false;
    }
    if (ch == '"') {
      if (c.readStringView(&sv, &text)) return false;
      col.setString(row, sv);
    } else if (ch == '-' || (ch >= '0' && ch <= '9')) {
      double d;
      if (!c.readNumberFast(&d)) return false;
      col.setNumber(row, d);
    } else if (ch == '[' && [&] {
                 size_t start = c.pos();
                 std::string compact;
                 if (compactList(c, compact, text)) {
                   col.setComplex(row, compact);
                   return true;
                 }
                 c.seek(start);
                 return false;
               }()) {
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

// The list of rows at c, up to and including its closing bracket. Values
// in rows are read at c's depth plus two (the list and the row).
template <class Rows>
std::optional<size_t> readRows(Cursor& c, Rows& rows, int levels) {
  const size_t start = c.pos(), depth = c.depth();
  // What is left of the text bounds the list's size, for the reservation.
  const size_t left = c.text().size() - start;
  if (!c.consume('[')) return std::nullopt;
  c.skipWs();
  if (c.peek() != '{') return std::nullopt;
  std::string key, scratch;
  std::vector<std::string> flatKeys;
  size_t row = 0;
  while (true) {
    base::CheckAnswer();
    if (row == 64) {
      // Reserve every column from the size of the rows read so far.
      rows.reserve(static_cast<size_t>(double(left) / double(c.pos() - start) * 64 * 1.05) + 64);
    }
    c.skipWs();
    if (c.peek() == '{') {
      c.setDepth(depth + 2);
      if (!readRow(c, rows, row, key, scratch, levels, flatKeys)) return std::nullopt;
    } else {
      c.setDepth(depth + 1);
      json::Value ignored;  // not a row: null in every column
      if (c.readValue(&ignored)) return std::nullopt;
    }
    row++;
    c.skipWs();
    if (c.consume(',')) continue;
    if (c.consume(']')) break;
    return std::nullopt;
  }
  c.setDepth(depth);
  return row;
}

}  // namespace

std::optional<data::FramePtr> StreamRowsFrameAt(Cursor& c, const gframer::FrameBuildOptions& options) {
  if (options.Columns.empty() && options.OverrideColumns.empty()) {
    gframer::TypedRows rows;
    auto n = readRows(c, rows, options.FlattenLevels);
    if (!n) return std::nullopt;
    return gframer::TypedRowsToFrame(std::move(rows), *n, options);
  }
  gframer::RowColumns rows;
  auto n = readRows(c, rows, options.FlattenLevels);
  if (!n) return std::nullopt;
  rows.finish(*n);
  return gframer::RowsToFrame(std::move(rows), options);
}

std::optional<data::FramePtr> StreamRowsFrame(std::string_view text, const gframer::FrameBuildOptions& options) {
  Cursor c(text);
  c.skipWs();
  auto frame = StreamRowsFrameAt(c, options);
  if (!frame) return std::nullopt;
  c.skipWs();
  if (!c.atEnd()) return std::nullopt;
  return frame;
}

}  // namespace jsonframer::detail
