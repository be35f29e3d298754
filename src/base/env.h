// Process settings read from the environment.
#pragma once

#include <cstdint>

namespace base {

// The variable as a non-negative decimal integer; the fallback when it is
// unset, empty or anything else (so a typo never turns a bound off).
int64_t EnvNonNegative(const char* name, int64_t fallback);

}  // namespace base
