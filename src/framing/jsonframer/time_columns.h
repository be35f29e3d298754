// Time-series frames: text columns that hold times become time columns,
// time columns go first, and a frame that still has no time column is
// told apart (it is not marked as a time series).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "data/frame.h"
#include "framing/gframer/gframer.h"

namespace jsonframer::detail {

// The instant of an RFC 3339 / ISO 8601 text: a date (2024-05-01), or a
// date and time with "T" or a space, optional fraction, and a zone
// ("Z", +02:00 or +0200; none means UTC). Nothing for any other text.
std::optional<data::Time> ParseISOTime(std::string_view text);

// Turns each "*string" field whose non-null rows (at least one) are all
// ISO times into a "*time.Time" field, unless a selector names it with a
// type of its own. Returns whether the frame has a time field afterwards.
bool DetectTimeFields(data::Frame& frame, const std::vector<gframer::ColumnSelector>& overrides);

// Moves the time fields before the others, each group in its own order.
void TimeFieldsFirst(data::Frame& frame);

// Reorders fields: those named in order first (in that order; every field
// of a name, as wide frames repeat names), then the rest as they were.
void OrderFields(data::Frame& frame, const std::vector<std::string>& order);

}  // namespace jsonframer::detail
