/*
 * Splits a comma-separated list into a set of names and keeps one process-wide set built from the
 * environment.
 */
#include "experimental/featuretoggles/featuretoggles.h"

#include <cstdlib>

namespace featuretoggles {

FeatureToggles Parse(std::string_view list) {
  std::set<std::string, std::less<>> out;
  if (list.empty()) return FeatureToggles(std::move(out));
  size_t start = 0;
  while (true) {
    size_t comma = list.find(',', start);
    // Empty pieces are kept and repeats collapse: "a,,b,a" gives "a", "" and "b".
    out.emplace(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return FeatureToggles(std::move(out));
}

const FeatureToggles& ProcessToggles() {
  static const FeatureToggles toggles = [] {
    const char* v = std::getenv(kEnabledFeatures);
    return Parse(v ? v : "");
  }();
  return toggles;
}

}  // namespace featuretoggles
