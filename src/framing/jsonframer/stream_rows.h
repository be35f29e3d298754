// Fast path for the most common large answer: a top-level list whose first
// element is an object (a list of rows). The text is read once, strictly,
// and the rows go straight into columns without a value tree, which keeps
// memory near the size of the result.
#pragma once

#include <optional>
#include <string_view>

#include "data/frame.h"
#include "framing/gframer/gframer.h"
#include "json/reader.h"

namespace jsonframer::detail {

// The frame of the list-of-rows rule, or nothing when the text does not
// have that shape or is not valid (the general path then reports why).
std::optional<data::FramePtr> StreamRowsFrame(std::string_view text, const gframer::FrameBuildOptions& options);

// The same for the list at c, a reader inside a larger text: reads the list
// up to its closing bracket and leaves c just after it. Nothing when the
// value there is not a list of rows or not valid (c is then anywhere in it).
std::optional<data::FramePtr> StreamRowsFrameAt(json::detail::Cursor& c, const gframer::FrameBuildOptions& options);

}  // namespace jsonframer::detail
