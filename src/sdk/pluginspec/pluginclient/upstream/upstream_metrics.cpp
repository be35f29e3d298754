/*
 * Counts and times the connector's HTTP calls in the process's default registry. The first use of
 * any function here builds and registers all families together. ObserveUpstreamRequest looks its
 * series up on each call because query and status vary, while ServiceMetrics resolves those
 * labelled by service alone once and then updates them through pointers.
 */
#include "sdk/pluginspec/pluginclient/upstream/upstream_metrics.h"

#include <memory>

#include "metrics/registry.h"

namespace pluginclient::upstream {

namespace {

struct Families {
  std::shared_ptr<metrics::CounterVec> requests, coalesced, hits, misses, retries;
  std::shared_ptr<metrics::HistogramVec> duration, throttled;
};

// The three name parts are joined in the Prometheus manner, so "retries_total" is exported as
// pluma_upstream_retries_total.
metrics::Opts opts(const char* name, const char* help) {
  return metrics::Opts{.ns = "pluma", .subsystem = "upstream", .name = name, .help = help};
}

// Created and registered once; never destroyed, since threads may still
// count while the process exits.
const Families& families() {
  // Initialisation of a local static is thread-safe, so concurrent first callers wait for one
  // build and no family is registered twice.
  static const Families* f = [] {
    auto* out = new Families;
    out->requests = metrics::NewCounterVec(
        opts("requests_total", "The total number of HTTP requests sent to upstream services"),
        {"service", "query", "status_code"});
    // Carries no status code: a histogram has a series for each bucket, and a further label would
    // multiply them.
    out->duration = metrics::NewHistogramVec(
        opts("request_duration_seconds", "Duration of HTTP requests to upstream services in seconds"),
        metrics::DefBuckets(), {"service", "query"});
    out->coalesced = metrics::NewCounterVec(
        opts("coalesced_total", "Upstream requests that shared the transfer of an identical one in flight"),
        {"service"});
    out->hits = metrics::NewCounterVec(opts("cache_hits_total", "Upstream answers served from the response cache"),
                                       {"service"});
    out->misses = metrics::NewCounterVec(
        opts("cache_misses_total", "Cacheable upstream requests that the response cache could not answer"),
        {"service"});
    // Bounds are in seconds; a wait above 30 s shows only in the total count.
    out->throttled = metrics::NewHistogramVec(
        opts("throttled_seconds", "Time upstream requests waited for a token of the service's rate limit"),
        {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30}, {"service"});
    out->retries = metrics::NewCounterVec(
        opts("retries_total", "Upstream requests sent again after a Retry-After answer, by its status code"),
        {"service", "code"});
    auto& r = metrics::DefaultRegistry();
    r.MustRegister(out->requests);
    r.MustRegister(out->duration);
    r.MustRegister(out->coalesced);
    r.MustRegister(out->hits);
    r.MustRegister(out->misses);
    r.MustRegister(out->throttled);
    r.MustRegister(out->retries);
    return out;
  }();
  return *f;
}

}  // namespace

void ObserveUpstreamRequest(std::string_view service, std::string_view query, int statusCode, double seconds) {
  // 503 becomes "503", while 0 becomes "error".
  const std::string code = statusCode > 0 ? std::to_string(statusCode) : "error";
  // Label values are matched by position, so their order must follow the names given in
  // families().
  families().requests->WithLabelValues({service, query, code}).Inc();
  families().duration->WithLabelValues({service, query}).Observe(seconds);
}

// The raw pointers stay usable because the families they point into are never destroyed.
ServiceMetrics::ServiceMetrics(const std::string& service)
    : service_(service),
      coalesced_(&families().coalesced->WithLabelValues({service})),
      hits_(&families().hits->WithLabelValues({service})),
      misses_(&families().misses->WithLabelValues({service})),
      throttled_(&families().throttled->WithLabelValues({service})) {}

// Looked up on each call, since the code is known only when a retry happens.
void ServiceMetrics::Retried(int code) const {
  families().retries->WithLabelValues({service_, std::to_string(code)}).Inc();
}

}  // namespace pluginclient::upstream
