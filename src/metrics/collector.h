// Collector: anything that contributes metric families to a registry. The
// metric families (CounterVec, GaugeVec, HistogramVec, ...) are collectors;
// so are callback collectors that compute their values at gather time.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "metrics/metric_family.h"

namespace metrics {

// Constant labels attached to every series of a family.
using Labels = std::map<std::string, std::string>;

// Naming of a family: the full name joins ns, subsystem and name with "_".
struct Opts {
  std::string ns{};
  std::string subsystem{};
  std::string name{};
  std::string help{};
  Labels constLabels{};
};

class Collector {
 public:
  virtual ~Collector() = default;
  // The names of the families this collector produces; fixed for its life.
  // The registry refuses a collector naming a family already registered.
  virtual std::vector<std::string> FamilyNames() const = 0;
  // Appends the current families. Called concurrently with updates and with
  // other Collect calls. An error fails the whole gathering.
  virtual base::Error Collect(std::vector<MetricFamily>& out) const = 0;
};

}  // namespace metrics
