/*
 * Defines the process-wide gauge, counter and histogram, and the request counter that callers
 * create themselves. The three process-wide metrics are built on first use by file-local
 * functions, which both the registration function and the public accessors read, so they share the
 * same objects. The accessors touch DefaultRegistry() first, so a metric is registered before its
 * caller can update it. RequestCounter instead goes to whichever registerer it is given and
 * remembers whether its family has the plugin id label.
 */
#include "metrics/plugin_metrics.h"

namespace metrics {
namespace {

// The definitions themselves, independent of any registry. Never
// destroyed: threads may still update them while the process exits.
const std::shared_ptr<GaugeMetric>& activeInstances() {
  static const auto* g = new std::shared_ptr<GaugeMetric>(
      NewGauge({.ns = "plugins", .name = "active_instances", .help = "The number of active plugin instances"}));
  return *g;
}

const std::shared_ptr<CounterMetric>& datasourceInstancesTotal() {
  static const auto* c = new std::shared_ptr<CounterMetric>(NewCounter(
      {.ns = "plugins", .name = "datasource_instances_total", .help = "The total number of data source instances created"}));
  return *c;
}

const std::shared_ptr<HistogramVec>& secureSocksRequestsDuration() {
  static const auto* h = new std::shared_ptr<HistogramVec>(
      NewHistogramVec({.ns = "vantora",
                       .name = "secure_socks_requests_duration",
                       .help = "Duration of requests to the secure socks proxy"},
                      DefBuckets(), {"code", "datasource", "datasource_type"}));
  return *h;
}

}  // namespace

std::shared_ptr<CounterVec> NewRequestCounterVec(std::string_view ns, bool includePluginID) {
  std::vector<std::string> labels{"endpoint", "status", "status_source"};
  // Must stay last: RequestCounter::Inc passes its values by position in this order.
  if (includePluginID) labels.push_back("plugin_id");
  return NewCounterVec({.ns = std::string(ns),
                        .subsystem = std::string(kRequestCounterSubsystem),
                        .name = std::string(kRequestCounterName),
                        .help = std::string(kRequestCounterHelp)},
                       std::move(labels));
}

base::Result<RequestCounter> RequestCounter::Register(Registerer& registerer, std::string_view ns,
                                                      bool includePluginID) {
  auto vec = NewRequestCounterVec(ns, includePluginID);
  // Passes a copy of the pointer, so vec can still be moved into the RequestCounter below.
  if (auto err = registerer.Register(vec)) return err;
  return RequestCounter(std::move(vec), includePluginID);
}

void RequestCounter::Inc(std::string_view endpoint, std::string_view status, std::string_view statusSource,
                         std::string_view pluginId) const {
  // The number of values has to match the labels the family was created with, three or four.
  if (includePluginID_)
    vec_->WithLabelValues({endpoint, status, statusSource, pluginId}).Inc();
  else
    vec_->WithLabelValues({endpoint, status, statusSource}).Inc();
}

GaugeMetric& PluginsActiveInstances() {
  DefaultRegistry();
  return *activeInstances();
}

CounterMetric& PluginsDataSourceInstancesTotal() {
  DefaultRegistry();
  return *datasourceInstancesTotal();
}

HistogramVec& SecureSocksRequestsDuration() {
  DefaultRegistry();
  return *secureSocksRequestsDuration();
}

namespace internal {
// Uses the file-local definitions, not the public accessors: those call DefaultRegistry(), which
// is the caller here, and would re-enter it while it is still being set up.
void RegisterProcessWideMetrics(Registerer& r) {
  r.MustRegister(activeInstances());
  r.MustRegister(datasourceInstancesTotal());
  r.MustRegister(secureSocksRequestsDuration());
}
}  // namespace internal

}  // namespace metrics
