// The HTTP methods a query definition may name.
#include "base/strings.h"
#include "sdk/pluginspec/spec.h"

namespace pluginspec {

std::string CanonicalMethod(std::string_view method) {
  if (method.empty()) return "GET";
  for (std::string_view m : kQueryMethods)
    if (base::EqualFoldASCII(m, method)) return std::string(m);
  return {};
}

bool MethodHasBody(std::string_view canonicalMethod) {
  return canonicalMethod == "POST" || canonicalMethod == "PUT" || canonicalMethod == "PATCH";
}

}  // namespace pluginspec
