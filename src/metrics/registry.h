// The registry: collectors are registered once and gathered on demand.
// DefaultRegistry() is the process-wide one; it comes with the process and
// runtime collectors and the process-wide metric definitions of
// plugin_metrics.h already registered.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "metrics/collector.h"

namespace metrics {

// Marker of a refused registration: a family of that name is registered.
const base::Error& ErrAlreadyRegistered();

// Detail of an ErrAlreadyRegistered error: the collector already holding the
// name, so a caller that only wants "registered once" can use it instead.
struct AlreadyRegistered : base::ErrorDetail {
  std::shared_ptr<Collector> existing;
};

class Registerer {
 public:
  virtual ~Registerer() = default;
  // Adds the collector. Refused (ErrAlreadyRegistered) when any family name
  // it declares is already registered; an invalid or empty name list is an
  // error too. Nothing is registered on error.
  virtual base::Error Register(std::shared_ptr<Collector> c) = 0;
  // Removes the collector; false when it was not registered.
  virtual bool Unregister(const Collector& c) = 0;
  // Register, throwing std::invalid_argument on error (start-up code that
  // must not continue past a refused registration).
  void MustRegister(std::shared_ptr<Collector> c);
};

class Gatherer {
 public:
  virtual ~Gatherer() = default;
  // All non-empty families sorted by name, each family's samples sorted by
  // label values. A collector error, an undeclared family or a duplicate
  // series fails the whole gathering.
  virtual base::Result<std::vector<MetricFamily>> Gather() const = 0;
};

// Safe for concurrent use; gathering does not block metric updates.
class Registry final : public Registerer, public Gatherer {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  base::Error Register(std::shared_ptr<Collector> c) override;
  bool Unregister(const Collector& c) override;
  base::Result<std::vector<MetricFamily>> Gather() const override;

 private:
  struct Entry {
    std::shared_ptr<Collector> collector;
    std::vector<std::string> names;
  };
  mutable std::shared_mutex mu_;  // guards entries_
  std::vector<Entry> entries_;
};

// The process-wide registry (created on first use, never destroyed).
Registry& DefaultRegistry();

// Sorts a family's samples by label values (the order Gather returns).
void SortSamples(MetricFamily& fam);

}  // namespace metrics
