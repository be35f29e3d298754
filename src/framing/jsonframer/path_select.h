// Root selectors that are plain JSONata paths ("$", "$.a", "$.a.b", names
// in backticks), and the dot-path rule's values, resolved on the text of a
// large document: the selected
// list of rows is read straight into columns while the rest of the document
// is checked in the same pass, so no value tree of the document is built.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/frame.h"
#include "framing/gframer/gframer.h"

namespace jsonframer::detail {

// The member names of selector when it is such a path ("$" alone: none).
std::optional<std::vector<std::string>> PlainJsonataPath(std::string_view selector);

// The frame the list of rows found by following steps from the top-level
// object gives: what JSONata's path, then the framer's list-of-rows rule,
// make of it. Nothing whenever the answer could differ from that general
// path (a list, a scalar or a missing member on the way, a repeated member
// name on the path, a "$" member the dot-path rule would see, a selected
// value other than a list of two or more rows) or the text is not valid:
// the caller then takes the general path, which also explains any error.
std::optional<data::FramePtr> SelectedRowsFrame(std::string_view json, const std::vector<std::string>& steps,
                                                const gframer::FrameBuildOptions& options);

// The same for the dot-path rule, whose value (found, a slice of json) is
// framed as a document of its own: the list of rows found is read straight
// into columns while the whole text is checked in the same pass, as the
// general path checks it. Nothing when found is not a list of rows or the
// text is not valid.
std::optional<data::FramePtr> DotPathRowsFrame(std::string_view json, std::string_view found,
                                               const gframer::FrameBuildOptions& options);

}  // namespace jsonframer::detail
