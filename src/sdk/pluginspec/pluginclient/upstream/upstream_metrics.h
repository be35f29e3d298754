// The metrics of the upstream etiquette, in the process's default registry
// (and so in CollectMetrics), all labelled with the service id:
//   pluma_upstream_coalesced_total       requests that shared another's transfer
//   pluma_upstream_cache_hits_total      answers served from the response cache
//   pluma_upstream_cache_misses_total    cacheable requests the cache could not answer
//   pluma_upstream_throttled_seconds     time requests waited for a rate-limit token
//   pluma_upstream_retries_total{code}   Retry-After retries, by the status that asked
#pragma once

#include <string>

#include "metrics/counter.h"
#include "metrics/histogram.h"

namespace pluginclient::upstream {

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
