// Feature toggles: a set of enabled toggle names, read from the host
// configuration of each call or, once at start, from the process
// environment. Names are matched exactly (case-sensitive).
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace featuretoggles {

// The configuration / environment key holding the comma-separated list.
inline constexpr const char* kEnabledFeatures = "VT_INSTANCE_FEATURE_TOGGLES_ENABLE";

class FeatureToggles {
 public:
  FeatureToggles() = default;
  explicit FeatureToggles(std::set<std::string, std::less<>> enabled) : enabled_(std::move(enabled)) {}
  bool IsEnabled(std::string_view name) const { return enabled_.find(name) != enabled_.end(); }
  const std::set<std::string, std::less<>>& Enabled() const { return enabled_; }

 private:
  std::set<std::string, std::less<>> enabled_;
};

// Splits at every comma without trimming; an empty text enables nothing.
FeatureToggles Parse(std::string_view list);

// The process-level toggles, read from the environment on first use.
const FeatureToggles& ProcessToggles();

}  // namespace featuretoggles
