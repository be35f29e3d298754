// What a query definition's requests may look like: the methods it may
// name and the header names it may use.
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

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace pluginspec
