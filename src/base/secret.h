// Random secrets and their comparison, for the credentials a process hands
// out to itself (a proxy bridge's user and password, a playground token):
//
//   auto token = base::RandomHex(16);          // 32 hex digits
//   if (base::SecretsEqual(given, *token)) ...  // no timing leak
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// bytes random bytes from the kernel's generator as lower-case hex; an
// error when the kernel has none to give.
Result<std::string> RandomHex(size_t bytes);

// Equal texts, compared in time that depends only on their lengths.
bool SecretsEqual(std::string_view a, std::string_view b);

}  // namespace base
