// Collectors whose values are computed at gather time, for figures that
// live elsewhere (the process's /proc entries, the allocator's counters).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "metrics/collector.h"

namespace metrics {

// Produces the declared families by calling fn at each gathering. fn must
// only produce families whose names are in `names`, and be safe to call
// from several threads at once.
class CallbackCollector final : public Collector {
 public:
  using Fn = std::function<base::Error(std::vector<MetricFamily>& out)>;
  CallbackCollector(std::vector<std::string> names, Fn fn);

  std::vector<std::string> FamilyNames() const override { return names_; }
  base::Error Collect(std::vector<MetricFamily>& out) const override { return fn_(out); }

 private:
  std::vector<std::string> names_;
  Fn fn_;
};

}  // namespace metrics
