// The JSON framer: turns a JSON document (an HTTP response body) into data
// frames. It checks the text, selects the root (dot path, then JSONata; or
// jq), optionally extracts named columns, decides the shape (one frame, or
// one frame per inner list), builds frames with the value-to-frame builder
// and types them for time-series or numeric answers. The text is decoded
// once, into a compact document that JSONata and the builder read in
// place. Stateless; safe to call from any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "data/frame.h"
#include "framing/gframer/gframer.h"
#include "framing/jsonframer/errors.h"

namespace jsonframer {

using ColumnSelector = gframer::ColumnSelector;

// The warning a frame gets when a time series was asked for and it has no
// time field (it is then not marked as a time series).
inline constexpr std::string_view kNoTimeFieldNotice =
    "format is timeseries but the frame has no time field: it is returned as a table";

struct FramerOptions {
  std::string FramerType;    // "jq" for jq; anything else: dot path, then JSONata
  std::string FrameName;
  std::string RootSelector;  // empty: the whole document
  std::vector<ColumnSelector> Columns;
  std::vector<ColumnSelector> OverrideColumns;
  std::string FrameFormat;   // "timeseries", "numeric" or anything else
  // Names of fields to put first, in this order; the others follow in the
  // order the answer gives them.
  std::vector<std::string> ColumnOrder;
  // Levels of nested objects turned into parent.child columns (0: none).
  int FlattenLevels = 0;
  // The call the framing serves (nullptr: none): a JSONata or jq root
  // selector stops once it is cancelled or its deadline passes.
  const base::Context* Context = nullptr;
};

// Frames from a JSON text. When built is given and an inner-list frame
// fails, the frames made before the failing one are stored there.
base::Result<data::Frames> ToFrames(std::string_view json, const FramerOptions& options,
                                    data::Frames* built = nullptr);

// The root selection on its own: the text of the selected part.
base::Result<std::string> GetRootData(std::string_view json, std::string_view rootSelector,
                                      std::string_view framerType, const base::Context* ctx = nullptr);

}  // namespace jsonframer
