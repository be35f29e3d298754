// Long-to-wide reshaping of time-series frames.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "data/frame.h"

namespace data {

enum class FillMode : int { Previous = 0, Null = 1, Value = 2 };

struct FillSetting {
  FillMode Mode = FillMode::Previous;
  double Value = 0;
};

// fill may be null (no filling).
base::Result<FramePtr> LongToWide(const Frame& longFrame, const FillSetting* fill);
// Reorders the non-time fields of a wide frame in place.
base::Error SortWideFrameFields(Frame& frame, const std::vector<std::string>& keys);
// The value a missing wide cell takes under fill.
base::Result<Value> GetMissing(const FillSetting* fill, const Field& field, long previousRow);

}  // namespace data
