// Root selectors that are plain JSONata paths ("$", "$.a", "$.a.b", names
// in backticks, as the JSONata parser reads them), and the dot-path rule's
// values, resolved on the text of a large document: the selected list of
// rows is read straight into columns while the rest of the document is
// checked in the same pass, so no value tree of the document is built.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/frame.h"
#include "framing/gframer/gframer.h"
#include "json/reader.h"

namespace jsonframer::detail {

// Follows path (member names) from the top-level object of json to a list,
// hands the list to take (with c at its opening bracket, inside
// path.size() objects), which reads it up to its closing bracket and says
// whether it could, then checks the rest of the text. False whenever the
// answer could differ from JSONata's over the whole document (a list, a
// scalar or a missing member on the way, a repeated member name on the
// path, a top-level "$" member the dot-path rule would see, a value other
// than a list at the end) or the text is not valid.
bool WalkToList(std::string_view json, const std::vector<std::string>& path,
                const std::function<bool(json::detail::Cursor&)>& take);

// The frame the list of rows found by following path from the top-level
// object gives: what JSONata's path, then the framer's list-of-rows rule,
// make of it. Nothing whenever that could differ from the general path
// (see WalkToList; also a selected list of fewer than two rows, which
// JSONata may unwrap) or the text is not valid: the caller then takes the
// general path, which also explains any error.
std::optional<data::FramePtr> SelectedRowsFrame(std::string_view json, const std::vector<std::string>& path,
                                                const gframer::FrameBuildOptions& options);

// The same for the dot-path rule, whose value (found, a slice of json) is
// framed as a document of its own: the list of rows found is read straight
// into columns while the whole text is checked in the same pass, as the
// general path checks it. Nothing when found is not a list of rows or the
// text is not valid.
std::optional<data::FramePtr> DotPathRowsFrame(std::string_view json, std::string_view found,
                                               const gframer::FrameBuildOptions& options);

}  // namespace jsonframer::detail
