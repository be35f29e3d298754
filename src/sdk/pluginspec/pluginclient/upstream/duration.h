// The duration texts of the upstream settings (base/duration.h).
#pragma once

#include "base/duration.h"

namespace pluginclient::upstream {

using base::FormatDuration;
using base::ParseDuration;

}  // namespace pluginclient::upstream
