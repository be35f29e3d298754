/*
 * Answers both JSON calls with a fixed error and returns a default-constructed schema, whatever
 * the frame holds.
 */
#include "data/frame.h"
namespace data {
base::Result<std::string> Frame::MarshalJSON() const { return base::Error::New("json encoding not built yet"); }
base::Error Frame::UnmarshalJSON(std::string_view) { return base::Error::New("json decoding not built yet"); }
TimeSeriesSchema Frame::TimeSeriesSchema() const { return {}; }
}
