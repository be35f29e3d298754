// Metrics of the plugin's own HTTP calls to the services of its spec
// (pluma_upstream_*). Process-wide, in the default registry from its
// creation; further upstream families belong here too.
#pragma once

#include <string_view>

#include "metrics/counter.h"
#include "metrics/histogram.h"
#include "metrics/registry.h"

namespace metrics {

// pluma_upstream_requests_total{service,query,status_code}: one per upstream
// HTTP request; status_code is the HTTP status, or "error" when no answer came.
CounterVec& UpstreamRequestsTotal();
// pluma_upstream_request_duration_seconds{service,query} (histogram,
// default buckets): time from sending the request to its answer or failure.
HistogramVec& UpstreamRequestDuration();

// Counts one upstream request; statusCode 0 means no answer.
void ObserveUpstreamRequest(std::string_view service, std::string_view query, int statusCode, double seconds);

namespace internal {
// Registers the families above; called once by DefaultRegistry().
void RegisterUpstreamMetrics(Registerer& r);
}  // namespace internal

}  // namespace metrics
