// Frame JSON into a caller's writer, for documents that embed frames.
#pragma once

#include "base/error.h"
#include "data/frame.h"
#include "data/json_out.h"

namespace data {

// Appends the frame object; on error nothing is appended.
base::Error WriteFrameJSON(JsonOut& out, const Frame& frame, FrameInclude include);

}  // namespace data
