// The value-to-frame builder: one generic JSON value becomes one frame.
//
// Shapes: a scalar or null becomes an object with one member named after
// the frame; an object gives one row (one field per member, in member
// order); a list gives a list of scalars (one field), a list of lists
// (one text field of compact JSON) or a list of rows (one field per key,
// in the order keys first appear across the rows, selected and typed by
// the column selectors). All fields are nullable.
//
// Flattening (FlattenLevels): a member holding an object gives one column
// per member of that object, named parent.child, down to the given number
// of levels; objects deeper than that and lists stay compact JSON text, and
// an empty object gives no column.
//
// Mixed kinds: a column whose non-null values are of different kinds (a
// number in one row, a text in another) cannot be stored in the type of its
// first value. Such a column becomes a "*string" field holding every value
// in text form (texts as they are, numbers in JSON number form, booleans as
// true/false, objects and lists as compact JSON), so that no value is lost.
// This applies where a column takes its type from the data (no selector
// type); selector conversions ("number", "boolean", ...) leave
// unconvertible rows null as they always do.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "data/frame.h"
#include "framing/gframer/rows.h"
#include "framing/gframer/typed_columns.h"
#include "json/document.h"
#include "json/value.h"

namespace gframer {

struct ColumnSelector {
  std::string Selector;
  std::string Alias;
  // "number", "string", "boolean", "timestamp", "timestamp_epoch",
  // "timestamp_epoch_s", "json" or empty (type from the data).
  std::string Type;
  std::string TimeFormat;  // layout for "timestamp" columns
};

struct FrameBuildOptions {
  std::string FrameName;
  std::string ExecutedQueryString;
  std::vector<ColumnSelector> Columns;
  std::vector<ColumnSelector> OverrideColumns;
  // Levels of nested objects turned into parent.child columns (0: none;
  // at most kMaxFlattenLevels).
  int FlattenLevels = 0;
};

// The only reported error ("unable to construct frame") cannot arise from a
// JSON value; it is kept for the object rule's contract.
base::Result<data::FramePtr> ToDataFrame(json::DocValue value, const FrameBuildOptions& options);
// The same for a value built in code.
base::Result<data::FramePtr> ToDataFrame(const json::Value& value, const FrameBuildOptions& options);

// The list-of-rows rule over columns already accumulated (by a streaming
// reader); consumes the columns. Applies the JSON conversion rule.
data::FramePtr RowsToFrame(RowColumns&& rows, const FrameBuildOptions& options);

// The same for rows accumulated in typed columns (only valid when options
// has neither Columns nor OverrideColumns).
data::FramePtr TypedRowsToFrame(TypedRows&& rows, size_t n, const FrameBuildOptions& options);

}  // namespace gframer
