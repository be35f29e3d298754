/*
 * Reads an integer setting from the environment.
 */
#include "base/env.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace base {

int64_t EnvNonNegative(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  std::string_view text(v);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // "10s" stops from_chars before the end, and a number too large for int64_t sets ec; both give
  // the fallback.
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return fallback;
  return n;
}

}  // namespace base
