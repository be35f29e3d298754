// Durations as settings and specs write them: a number followed by a
// unit, ms, s, m or h ("500ms", "30s", "5m"), or several such parts in a
// row ("1m30s"); decimals are allowed ("1.5s").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// Error: invalid duration "%s" (expected a number with ms, s, m or h, such as "30s").
Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

// The shortest form ParseDuration reads back: "500ms", "30s", "5m", "1h30m".
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace base
