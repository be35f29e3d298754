// The plugin's process-wide metric definitions. The instance metrics and the
// secure SOCKS proxy histogram live in the default registry from its
// creation; the request counter is created and registered by the one
// request-counting middleware of the process.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "metrics/counter.h"
#include "metrics/gauge.h"
#include "metrics/histogram.h"
#include "metrics/registry.h"

namespace metrics {

// vantora_plugin_request_total{endpoint,status,status_source[,plugin_id]}:
// the full name joins the namespace, "plugin" and "request_total".
inline constexpr std::string_view kRequestCounterSubsystem = "plugin";
inline constexpr std::string_view kRequestCounterName = "request_total";
inline constexpr std::string_view kRequestCounterHelp = "The total amount of plugin requests";

// The request counter family, not yet registered. Labels in declaration
// order: endpoint, status, status_source, then plugin_id when included.
std::shared_ptr<CounterVec> NewRequestCounterVec(std::string_view ns, bool includePluginID);

// The request counter as the middleware uses it.
class RequestCounter {
 public:
  // Creates the family and registers it with `registerer`; a refused
  // registration (a second counter in the process) is returned as the error.
  static base::Result<RequestCounter> Register(Registerer& registerer, std::string_view ns, bool includePluginID);

  // Counts one handled request. pluginId is used only when the counter was
  // created with the plugin id label.
  void Inc(std::string_view endpoint, std::string_view status, std::string_view statusSource,
           std::string_view pluginId = {}) const;

  const std::shared_ptr<CounterVec>& Vec() const { return vec_; }
  bool IncludesPluginID() const { return includePluginID_; }

 private:
  RequestCounter(std::shared_ptr<CounterVec> vec, bool includePluginID)
      : vec_(std::move(vec)), includePluginID_(includePluginID) {}
  std::shared_ptr<CounterVec> vec_;
  bool includePluginID_;
};

// plugins_active_instances (gauge): +1 when an instance is stored, -1 when
// one is retired.
GaugeMetric& PluginsActiveInstances();
// plugins_datasource_instances_total (counter): +1 before each data-source
// instance creation attempt.
CounterMetric& PluginsDataSourceInstancesTotal();
// vantora_secure_socks_requests_duration{code,datasource,datasource_type}
// (histogram, default buckets, seconds): one observation per proxy dial.
HistogramVec& SecureSocksRequestsDuration();

namespace internal {
// Registers the three families above; called once by DefaultRegistry().
void RegisterProcessWideMetrics(Registerer& r);
}  // namespace internal

}  // namespace metrics
