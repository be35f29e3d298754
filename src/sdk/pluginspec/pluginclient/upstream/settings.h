// The upstream etiquette of one service, as the data source settings write
// it beside the service's other settings:
//   "cache":     { "ttl": "30s" }                              (off when absent)
//   "rateLimit": { "requests": 10, "per": "1s", "burst": 10 }  (off when absent)
//   "retry":     { "max": 2 }                                  (Retry-After; 0 turns it off)
// and its checked form, the Policy.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"
#include "sdk/pluginspec/lenient.h"

namespace pluginclient::upstream {

struct CacheSettings {
  bool given = false;
  std::string ttl;
};

struct RateLimitSettings {
  bool given = false;
  int64_t requests = 0;
  std::string per;
  int64_t burst = 0;  // 0: as many as requests
};

struct RetrySettings {
  bool given = false;
  int64_t max = -1;  // -1: the default
};

// Lenient readers (member names in any letter case).
void readRecord(pluginspec::LenientReader& r, const json::Value& v, CacheSettings& o);
void readRecord(pluginspec::LenientReader& r, const json::Value& v, RateLimitSettings& o);
void readRecord(pluginspec::LenientReader& r, const json::Value& v, RetrySettings& o);

inline constexpr int kDefaultRetryMax = 2;
inline constexpr int kMaxRetryMax = 10;

struct RateLimit {
  int64_t requests = 0;
  std::chrono::milliseconds per{0};
  int64_t burst = 0;
};

struct Policy {
  std::chrono::milliseconds cacheTTL{0};  // 0: answers are not cached
  std::optional<RateLimit> rateLimit;
  int retryMax = kDefaultRetryMax;  // Retry-After retries of GET and HEAD
  bool coalesce = true;
};

// Checks the settings of a service. Errors name the service and the member:
// "invalid cache settings of service %s: ...", "invalid rateLimit ...",
// "invalid retry ...".
base::Result<Policy> CheckPolicy(std::string_view serviceId, const CacheSettings& cache,
                                 const RateLimitSettings& rateLimit, const RetrySettings& retry);

// "5 requests per 1s, burst 5": how errors and logs name a limit.
std::string DescribeRateLimit(const RateLimit& l);

}  // namespace pluginclient::upstream
