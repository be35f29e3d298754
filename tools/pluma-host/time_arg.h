// The --from / --to times of pluma-host: RFC 3339 with an offset
// (2024-05-01T10:00:00+02:00), milliseconds since the epoch, "now" or
// now-<N><unit> with unit s, m, h, d or w. Anything else, trailing text
// included, is an error.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace plumahost {

base::Result<int64_t> ParseTimeArg(const std::string& text, int64_t nowMs);

}  // namespace plumahost
