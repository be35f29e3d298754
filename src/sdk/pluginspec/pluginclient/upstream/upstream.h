// The etiquette of one service towards its upstream server, applied to
// every request the service sends: a fresh cached answer is served as it
// is; identical GET and HEAD requests in flight share one transfer; the
// rate limit holds requests back until a token is free (up to the query's
// deadline); a 429 or 503 answer with Retry-After is sent again after the
// delay when that fits in the deadline. One per service client, and so per
// data source instance. Safe for concurrent use.
//
// With a shared state (shared_state.h) the cache, the rate limit and the
// sharing of identical GETs and HEADs hold across every replica that uses
// it; the process's own cache stays in front, and whenever the shared state
// cannot answer, the local cache, bucket and coalescer do the work.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/httpclient/httpclient.h"
#include "base/context.h"
#include "sdk/pluginspec/pluginclient/upstream/coalescer.h"
#include "sdk/pluginspec/pluginclient/upstream/response_cache.h"
#include "sdk/pluginspec/pluginclient/upstream/settings.h"
#include "sdk/pluginspec/pluginclient/upstream/shared_state.h"
#include "sdk/pluginspec/pluginclient/upstream/token_bucket.h"
#include "sdk/pluginspec/pluginclient/upstream/upstream_metrics.h"

namespace pluginclient::upstream {

// Marker of a request refused by the service's rate limit (a downstream
// failure: the limit is the service's).
const base::Error& ErrRateLimited();

// Whether the response cache may answer a request and keep its answer. The
// caller knows what the request is for: a health check, say, must reach the
// server itself.
enum class CacheUse { Allowed, Bypassed };

// What the upstream layer shares with other replicas, and under which name.
struct SharedScope {
  std::shared_ptr<const SharedState> state;  // null: nothing is shared
  // Who the instance is (tenant, organisation, data source and its
  // settings' version): answers and limits never pass between instances.
  std::string instance;
  // The cache in front of the shared one (null: the process's cache).
  ResponseCache* front = nullptr;
};

class Upstream {
 public:
  // PLUMA_COALESCE=0 in the environment turns coalescing off for the
  // instances built afterwards (for measurements).
  Upstream(std::string serviceId, Policy policy, SharedScope shared = {});

  struct Answer {
    Answer() = default;
    Answer(Outcome o, std::optional<std::chrono::milliseconds> age) : outcome(std::move(o)), cacheAge(age) {}
    Outcome outcome = base::Error::New("no upstream outcome");
    std::optional<std::chrono::milliseconds> cacheAge;  // set when it came from the cache
    // The answer as the response cache keeps it: its key and the time it
    // was stored (set when it came from the cache or was stored now).
    std::string cacheKey;
    std::optional<std::chrono::steady_clock::time_point> cachedAt;
    // The layer above the cache answered instead (outcome is not set).
    bool answeredAbove = false;
  };
  // A layer above the response cache (the query path's framed answers)
  // that may already hold what a fresh cached answer turns into. Asked with
  // that answer's cache key and the time it was stored; true when it answers
  // the request itself.
  using AboveCache = std::function<bool(const std::string& cacheKey, std::chrono::steady_clock::time_point storedAt)>;
  // Sends the request (on this thread, through send) with the etiquette;
  // only a GET the caller allows is cached.
  using Send = std::function<Outcome(const base::Context&)>;
  Answer Do(const base::Context& ctx, const httpclient::Request& req, int64_t maxBodyBytes, CacheUse cacheUse,
            const Send& send, const AboveCache* above = nullptr) const;

  const Policy& policy() const { return policy_; }

 private:
  struct SharedKeys;
  Outcome fetch(const base::Context& ctx, const httpclient::Request& req, const std::string& key,
                const SharedKeys& shared, const Send& send) const;
  Outcome sendShared(const base::Context& ctx, const base::Context& tctx, TransferState& state,
                     const httpclient::Request& req, const SharedKeys& shared,
                     const std::function<Outcome(const base::Context&, TransferState&)>& transfer) const;
  // The shared bucket's answer: nullopt when it cannot give one.
  std::optional<base::Error> awaitSharedToken(const base::Context& ctx, const base::Context& transferCtx,
                                              TransferState& state, const httpclient::Request& req) const;
  base::Error awaitToken(const base::Context& ctx, const base::Context& transferCtx, TransferState& state,
                         const httpclient::Request& req) const;
  base::Error throttledError() const;

  std::string service_;
  Policy policy_;
  std::string cachePrefix_;  // this instance's share of the process cache
  Coalescer coalescer_;
  std::unique_ptr<TokenBucket> bucket_;
  ServiceMetrics metrics_;
  SharedScope shared_;
  std::string bucketDigest_;  // of the shared rate limit
};

}  // namespace pluginclient::upstream
