// RFC 3339 text of instants, as frame metadata and cell rendering need it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "data/value.h"

namespace data {

// "2006-01-02T15:04:05.999999999Z07:00": trailing zeros of the fraction are
// dropped, the zone is the instant's offset ("Z" for UTC).
std::string FormatRFC3339Nano(Time t);
// "2006-01-02 15:04:05.999999999 +0000 UTC"-style default text form.
std::string FormatTimeDefault(Time t);
// Parses RFC 3339 with optional fraction; fails with a clear error.
base::Result<Time> ParseRFC3339(std::string_view s);

}  // namespace data
