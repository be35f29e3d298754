// The connector's own metrics of its HTTP calls to the services of its spec,
// registered by the connector in the process's default registry (and so in
// CollectMetrics) on first use, all labelled with the service id:
//   pluma_upstream_requests_total{query,status_code}  every HTTP request sent;
//                                        status_code "error" when no answer came
//   pluma_upstream_request_duration_seconds{query}    its time to answer or fail
//   pluma_upstream_coalesced_total       requests that shared another's transfer
//   pluma_upstream_cache_hits_total      answers served from the response cache
//   pluma_upstream_cache_misses_total    cacheable requests the cache could not answer
//   pluma_upstream_throttled_seconds     time requests waited for a rate-limit token
//   pluma_upstream_retries_total{code}   Retry-After retries, by the status that asked
#pragma once

#include <string>
#include <string_view>

#include "metrics/counter.h"
#include "metrics/histogram.h"

namespace pluginclient::upstream {

// Counts one HTTP request sent for query of service, with its time in
// seconds; statusCode 0 means no answer came.
void ObserveUpstreamRequest(std::string_view service, std::string_view query, int statusCode, double seconds);

// The series of one service, looked up once.
class ServiceMetrics {
 public:
  explicit ServiceMetrics(const std::string& service);

  void Coalesced() const { coalesced_->Inc(); }
  void CacheHit() const { hits_->Inc(); }
  void CacheMiss() const { misses_->Inc(); }
  void Throttled(double seconds) const { throttled_->Observe(seconds); }
  void Retried(int code) const;

 private:
  std::string service_;
  metrics::Counter* coalesced_;
  metrics::Counter* hits_;
  metrics::Counter* misses_;
  metrics::Histogram* throttled_;
};

}  // namespace pluginclient::upstream
