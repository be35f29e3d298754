#include "data/frame.h"
namespace data { TimeSeriesSchema Frame::TimeSeriesSchema() const { return {}; } }
