/*
 * Forwards both calls to the data library, so code that includes the seam's header does not need
 * data/reshape.h.
 */
#include "framing/jsonframer/reshape_seam.h"

#include "data/reshape.h"

namespace jsonframer::detail {

bool IsLongTimeSeries(const data::Frame& frame) {
  return frame.TimeSeriesSchema().Type == data::TimeSeriesType::Long;
}

base::Result<data::FramePtr> LongToWide(const data::FramePtr& frame) {
  return data::LongToWide(*frame, nullptr);
}

}  // namespace jsonframer::detail
