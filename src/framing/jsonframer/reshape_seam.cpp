#include "framing/jsonframer/reshape_seam.h"

namespace jsonframer::detail {

bool IsLongTimeSeries(const data::Frame& frame) {
  return frame.TimeSeriesSchema().Type == data::TimeSeriesType::Long;
}

base::Result<data::FramePtr> LongToWide(const data::FramePtr&) {
  return base::Error::New("long to wide conversion is not available in this build");
}

}  // namespace jsonframer::detail
