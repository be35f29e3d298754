#include "framing/jsonframer/element_rows.h"

#include <memory>
#include <string>

#include "base/answer_budget.h"
#include "framing/gframer/rows.h"
#include "framing/gframer/typed_columns.h"
#include "framing/jsonframer/path_select.h"
#include "json/document.h"
#include "json/parse.h"
#include "json/roundtrip.h"

namespace jsonframer::detail {

namespace {

using json::detail::Cursor;

// Whether a part of the element reads back as itself once written, as the
// whole result is framed (the element's nesting also counts inside the
// list of results).
bool survives(json::DocValue v, const json::Document& element) {
  if (element.depth() + 2 >= json::kMaxDepth / 2) return false;
  return (element.plainNumbers() && v.document() == &element) || json::SurvivesRoundTrip(v);
}

// The row's members into row n, as the list-of-rows rule takes an object;
// false when the row would not read back as itself.
template <class Rows>
bool addRow(Rows& rows, size_t n, const jsonata::ElementRow& row, const json::Document& element, int levels) {
  if (row.object.valid()) {
    if (!survives(row.object, element)) return false;
    gframer::AddRow(rows, n, row.object, levels);
    return true;
  }
  size_t pos = 0;
  std::string name;
  for (const auto& m : row.members) {
    if (m.part.valid() && !survives(m.part, element)) return false;
  }
  for (const auto& m : row.members) {
    if (levels > 0 && m.kind == json::Kind::Object) {
      name = m.key;
      gframer::AddFlattened(rows, pos, n, name, m.part, levels);
      continue;
    }
    auto& col = rows.columnAt(pos++, m.key);
    switch (m.kind) {
      case json::Kind::Null: col.setNull(n); break;
      case json::Kind::Bool: col.setBool(n, m.boolean); break;
      case json::Kind::Number: col.setNumber(n, m.number); break;
      case json::Kind::String: col.setString(n, m.text); break;
      default: col.setValue(n, m.part); break;
    }
  }
  return true;
}

// The list at c (at its opening bracket, inside `outer` objects) into
// rows; the number of rows, or nothing when the element-wise run cannot
// stand in for the whole one.
template <class Rows>
std::optional<size_t> readElementRows(Cursor& c, size_t outer, const jsonata::ElementSteps& steps, Rows& rows,
                                      int levels, const base::Context* ctx) {
  const size_t start = c.pos();
  const size_t left = c.text().size() - start;
  c.consume('[');
  jsonata::Options opts;
  // An element is evaluated a few steps less deep than inside the whole
  // evaluation: with some room to spare, the element-wise run stops first
  // and gives up wherever the whole one could meet the bound.
  opts.maxDepth = jsonata::kSelectorMaxDepth - 16;
  opts.context = ctx;
  jsonata::ElementRun run(steps, opts);
  json::ElementReader reader;
  jsonata::ElementRow row;
  size_t n = 0, read = 0;
  c.skipWs();
  if (c.consume(']')) return std::nullopt;  // no rows: the general path says what that gives
  while (true) {
    base::CheckAnswer();
    c.skipWs();
    size_t used = 0;
    const json::Document* element = reader.read(c.text().substr(c.pos()), outer + 1, &used);
    if (!element) return std::nullopt;
    c.seek(c.pos() + used);
    switch (run.apply(*element, &row)) {
      case jsonata::ElementRun::Outcome::Dropped: break;
      case jsonata::ElementRun::Outcome::GiveUp: return std::nullopt;
      case jsonata::ElementRun::Outcome::Row:
        if (!addRow(rows, n++, row, *element, levels)) return std::nullopt;
        break;
    }
    if (++read == 64) {
      // Reserve every column from the rows the elements read so far gave.
      const double elements = double(left) / double(c.pos() - start) * 64;
      rows.reserve(static_cast<size_t>(elements * double(n) / 64 * 1.05) + 64);
    }
    c.skipWs();
    if (c.consume(',')) continue;
    if (c.consume(']')) break;
    return std::nullopt;
  }
  return n;
}

}  // namespace

std::optional<data::FramePtr> ElementRowsFrame(std::string_view json, const jsonata::ElementSteps& steps,
                                               const gframer::FrameBuildOptions& options, const base::Context* ctx) {
  std::optional<data::FramePtr> frame;
  const size_t outer = steps.path().size();
  bool walked = WalkToList(json, steps.path(), [&](Cursor& c) {
    std::optional<size_t> n;
    if (options.Columns.empty() && options.OverrideColumns.empty()) {
      gframer::TypedRows rows;
      n = readElementRows(c, outer, steps, rows, options.FlattenLevels, ctx);
      // One row is unwrapped to the object, none is no result.
      if (!n || *n < 2) return false;
      frame = gframer::TypedRowsToFrame(std::move(rows), *n, options);
    } else {
      gframer::RowColumns rows;
      n = readElementRows(c, outer, steps, rows, options.FlattenLevels, ctx);
      if (!n || *n < 2) return false;
      rows.finish(*n);
      frame = gframer::RowsToFrame(std::move(rows), options);
    }
    return true;
  });
  if (!walked) return std::nullopt;
  return frame;
}

}  // namespace jsonframer::detail
