/*
 * Turns comma-separated text into a set of names and keeps the environment's set for the process.
 */
#include "experimental/featuretoggles/featuretoggles.h"

#include <cstdlib>

#include "base/strings.h"

namespace featuretoggles {

FeatureToggles Parse(std::string_view list) {
  std::set<std::string, std::less<>> out;
  if (list.empty()) return FeatureToggles(std::move(out));
  for (std::string& item : base::Split(list, ',')) out.emplace(std::move(item));
  return FeatureToggles(std::move(out));
}

const FeatureToggles& ProcessToggles() {
  // Built once, on the first call; later environment changes go unseen.
  static const FeatureToggles toggles = [] {
    const char* v = std::getenv(kEnabledFeatures);
    // An unset variable gives null, which a string_view cannot be built from.
    return Parse(v ? v : "");
  }();
  return toggles;
}

}  // namespace featuretoggles
