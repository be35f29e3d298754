// Long-to-wide reshaping of time-series frames, as the framer needs it.
#pragma once

#include "base/result.h"
#include "data/frame.h"

namespace jsonframer::detail {

// True when the frame's time-series schema is of the long type.
bool IsLongTimeSeries(const data::Frame& frame);
// The wide form of a long frame, without fill.
base::Result<data::FramePtr> LongToWide(const data::FramePtr& frame);

}  // namespace jsonframer::detail
