/*
 * Counts and times HTTP requests to upstream services in two process-wide families, each created
 * on first use. ObserveUpstreamRequest updates both through the public accessors, which call
 * DefaultRegistry() first so that the families are registered before anything is recorded.
 */
#include "metrics/upstream_metrics.h"

#include <string>

namespace metrics {
namespace {

// Never destroyed: threads may still count while the process exits.
const std::shared_ptr<CounterVec>& requestsTotal() {
  static const auto* c = new std::shared_ptr<CounterVec>(
      NewCounterVec({.ns = "pluma", .subsystem = "upstream", .name = "requests_total",
                     .help = "The total number of HTTP requests sent to upstream services"},
                    {"service", "query", "status_code"}));
  return *c;
}

const std::shared_ptr<HistogramVec>& requestDuration() {
  static const auto* h = new std::shared_ptr<HistogramVec>(
      NewHistogramVec({.ns = "pluma", .subsystem = "upstream", .name = "request_duration_seconds",
                       .help = "Duration of HTTP requests to upstream services in seconds"},
                      DefBuckets(), {"service", "query"}));
  return *h;
}

}  // namespace

CounterVec& UpstreamRequestsTotal() {
  DefaultRegistry();
  return *requestsTotal();
}

HistogramVec& UpstreamRequestDuration() {
  DefaultRegistry();
  return *requestDuration();
}

void ObserveUpstreamRequest(std::string_view service, std::string_view query, int statusCode, double seconds) {
  // Zero and negative codes become "error". The values below must follow the label order given at
  // creation: service, query, status_code.
  const std::string code = statusCode > 0 ? std::to_string(statusCode) : "error";
  UpstreamRequestsTotal().WithLabelValues({service, query, code}).Inc();
  UpstreamRequestDuration().WithLabelValues({service, query}).Observe(seconds);
}

namespace internal {
void RegisterUpstreamMetrics(Registerer& r) {
  // Uses the file-local accessors: the public ones call DefaultRegistry(), which is still being
  // initialised when it calls this.
  r.MustRegister(requestsTotal());
  r.MustRegister(requestDuration());
}
}  // namespace internal

}  // namespace metrics
