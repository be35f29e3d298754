/*
 * Reads the cache, rateLimit and retry settings of a service leniently and then checks them into a
 * Policy. The readRecord functions only fill in values and mark the group as given. CheckPolicy
 * does the judging: it returns at the first bad value, and a group that was not given keeps the
 * Policy's default.
 */
#include "sdk/pluginspec/pluginclient/upstream/settings.h"

#include "base/format.h"
#include "sdk/pluginspec/pluginclient/upstream/duration.h"
#include "sdk/pluginspec/pluginclient/upstream/token_bucket.h"

namespace pluginclient::upstream {

using pluginspec::LenientReader;

void readRecord(LenientReader& r, const json::Value& v, CacheSettings& o) {
  o.given = true;
  r.record(v, "CacheSettings", {r.field("ttl", o.ttl)});
}

void readRecord(LenientReader& r, const json::Value& v, RateLimitSettings& o) {
  // Set before the members are read, so an empty object still counts as given. Its requests then
  // stay 0, and CheckPolicy refuses them instead of running without a limit.
  o.given = true;
  r.record(v, "RateLimitSettings",
           {r.field("requests", o.requests), r.field("per", o.per), r.field("burst", o.burst)});
}

void readRecord(LenientReader& r, const json::Value& v, RetrySettings& o) {
  o.given = true;
  r.record(v, "RetrySettings", {r.field("max", o.max)});
}

base::Result<Policy> CheckPolicy(std::string_view serviceId, const CacheSettings& cache,
                                 const RateLimitSettings& rateLimit, const RetrySettings& retry) {
  const std::string service(serviceId);
  Policy p;
  if (cache.given) {
    auto ttl = ParseDuration(cache.ttl);
    if (!ttl.ok())
      return base::Errorf("invalid cache settings of service %s: ttl: %s", service, ttl.error().Message());
    if (ttl->count() <= 0)
      return base::Errorf("invalid cache settings of service %s: ttl must be longer than 0s", service);
    p.cacheTTL = *ttl;
  }
  if (rateLimit.given) {
    auto bad = [&](const std::string& why) {
      return base::Errorf("invalid rateLimit settings of service %s: %s", service, why);
    };
    // This must come before the interval is computed below, which divides by requests.
    if (rateLimit.requests < 1) return bad("requests must be a whole number of at least 1");
    auto per = ParseDuration(rateLimit.per);
    if (!per.ok()) return bad("per: " + per.error().Message());
    if (per->count() <= 0) return bad("per must be longer than 0s");
    if (rateLimit.burst < 0) return bad("burst must be a whole number of at least 1");
    const int64_t burst = rateLimit.burst == 0 ? rateLimit.requests : rateLimit.burst;
    // A full burst runs (burst - 1) intervals ahead of the rate, which the
    // bucket bounds.
    const TokenBucket::Clock::duration interval = TokenBucket::Clock::duration(*per) / rateLimit.requests;
    // A burst of b needs (b - 1) * interval to stay within kMaxAhead, hence the + 1. At 10
    // requests per 1s the interval is 100 ms, and a burst of 10 runs 900 ms ahead. With more
    // requests than clock ticks in per, the interval rounds down to 0; the test avoids dividing by
    // it and sets no bound.
    const int64_t maxBurst = interval.count() > 0 ? TokenBucket::kMaxAhead / interval + 1 : INT64_MAX;
    if (burst > maxBurst)
      return bad(base::Sprintf(
          "burst must be at most %d at %d requests per %s (a burst may run at most %s ahead of the rate)", maxBurst,
          rateLimit.requests, FormatDuration(*per),
          FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(TokenBucket::kMaxAhead))));
    p.rateLimit = RateLimit{rateLimit.requests, *per, burst};
  }
  // A max of -1 means that none was set, so retryMax keeps kDefaultRetryMax.
  if (retry.given && retry.max != -1) {
    if (retry.max < 0 || retry.max > kMaxRetryMax)
      return base::Errorf("invalid retry settings of service %s: max must be a whole number from 0 to %d", service,
                          kMaxRetryMax);
    // The range check above makes the narrowing to int lossless.
    p.retryMax = static_cast<int>(retry.max);
  }
  return p;
}

std::string DescribeRateLimit(const RateLimit& l) {
  return std::to_string(l.requests) + " requests per " + FormatDuration(l.per) + ", burst " + std::to_string(l.burst);
}

}  // namespace pluginclient::upstream
