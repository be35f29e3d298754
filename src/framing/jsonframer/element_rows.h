// Selectors that filter or project each element of a list on its own
// (rows[score > 0], $.rows.{"id": id}), framed while the list is read: each
// element is built as a small document, the selector's element steps are
// evaluated over it and its result becomes the next row, so neither the
// whole document nor the selector's whole result is ever held.
#pragma once

#include <optional>
#include <string_view>

#include "base/context.h"
#include "data/frame.h"
#include "framing/gframer/gframer.h"
#include "jsonata/element_steps.h"

namespace jsonframer::detail {

// The frame of the rows the steps make of the list at their path: what
// JSONata over the whole document, then the framer's list-of-rows rule,
// make of it. Nothing whenever that could differ (see WalkToList and
// jsonata::ElementRun; also fewer than two rows, which JSONata unwraps or
// calls no result, and a row that would not read back as itself once
// written), when evaluating an element fails, or when the text is not
// valid: the caller then takes the general path, which explains any error.
std::optional<data::FramePtr> ElementRowsFrame(std::string_view json, const jsonata::ElementSteps& steps,
                                               const gframer::FrameBuildOptions& options, const base::Context* ctx);

}  // namespace jsonframer::detail
