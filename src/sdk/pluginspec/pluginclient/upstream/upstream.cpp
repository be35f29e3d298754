/*
 * Carries one request through the cache, in-flight sharing, the rate limit and the send, and
 * repeats it when the server answers with a usable Retry-After. Do derives the keys and runs the
 * attempt loop; a cache miss goes to fetch, which nests the in-process coalescer around the
 * exchange with other replicas, and that around the token wait and the send. The token is taken
 * innermost, so a request that is answered by somebody else's transfer spends none. The shared
 * state is tried before the local bucket, and every failure on it falls back to local work.
 */
#include "sdk/pluginspec/pluginclient/upstream/upstream.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>

#include "backend/httpclient/errors.h"
#include "backend/log/logger.h"
#include "base/format.h"
#include "sdk/pluginspec/pluginclient/upstream/duration.h"
#include "sdk/pluginspec/pluginclient/upstream/request_key.h"
#include "sdk/pluginspec/pluginclient/upstream/response_cache.h"
#include "sdk/pluginspec/pluginclient/upstream/retry_after.h"
#include "sdk/pluginspec/pluginclient/upstream/shared_cache.h"
#include "sdk/pluginspec/pluginclient/upstream/shared_flight.h"
#include "sdk/pluginspec/pluginclient/upstream/shared_rate_limit.h"

namespace pluginclient::upstream {

namespace {

using Clock = std::chrono::steady_clock;

// Without a deadline a request waits at most this long for a Retry-After.
constexpr std::chrono::seconds kRetryWithoutDeadline{30};

// Only the exact text "0" switches coalescing off; an unset variable or a value such as "false"
// leaves the policy as it is.
bool coalescingSwitchedOff() {
  const char* v = std::getenv("PLUMA_COALESCE");
  return v && std::string_view(v) == "0";
}

// Each instance's cache entries start with a prefix of their own.
std::string newCachePrefix() {
  // The counter is atomic because instances may be built on several threads. The prefixes run
  // "1#", "2#" and so on, so an instance rebuilt with new settings cannot read the entries of the
  // one it replaces.
  static std::atomic<uint64_t> next{1};
  return std::to_string(next.fetch_add(1)) + "#";
}

bool storable(const httpclient::Response& r) {
  // A 429 or 503 therefore never enters a cache and still reaches the retry step in Do.
  if (r.StatusCode != 200) return false;
  // An HTML page where JSON was expected is an error answer, and "no-store"
  // forbids keeping it.
  if (r.Headers.Lookup("Content-Type").find("text/html") != std::string_view::npos) return false;
  for (const auto& v : r.Headers.Values("Cache-Control"))
    if (v.find("no-store") != std::string::npos) return false;
  return true;
}

// Retries wait at least this long, doubling with every attempt up to the
// ceiling, plus up to half as much again at random, whatever the answer's
// Retry-After says: "0" (or a date in the past) must not turn the retries
// into a burst, and callers refused together must not come back together.
constexpr std::chrono::milliseconds kRetryFloor{100};
constexpr std::chrono::milliseconds kRetryFloorCeiling{10000};

// The larger of the two delays wins. On attempt 0 the floor is 100 ms and the jitter 0 to 50 ms,
// so "0" becomes 100 to 150 ms while 5 s stays 5000 ms. On attempt 3 the floor is 800 ms and the
// result at least 800 to 1200 ms.
std::chrono::milliseconds retryDelay(std::chrono::seconds asked, int attempt) {
  // Capping the shift at 16 keeps it well inside 64 bits for any retry count. The ceiling takes
  // over at attempt 7, where 100 << 7 would be 12800.
  const int64_t floor =
      std::min<int64_t>(kRetryFloor.count() << std::min(attempt, 16), kRetryFloorCeiling.count());
  // One generator per thread needs no lock, and each is seeded on its own, so threads do not draw
  // the same sequence by design.
  thread_local std::minstd_rand random(std::random_device{}());
  const int64_t jitter = std::uniform_int_distribution<int64_t>(0, floor / 2)(random);
  return std::max<std::chrono::milliseconds>(asked, std::chrono::milliseconds(floor + jitter));
}

// A delay ending exactly at the deadline does not fit, since no time would be left for the
// transfer. Without a deadline a delay of exactly 30 s still passes.
bool fitsDeadline(const base::Context& ctx, std::chrono::milliseconds delay) {
  auto deadline = ctx.Deadline();
  if (!deadline) return delay <= kRetryWithoutDeadline;
  return Clock::now() + delay < *deadline;
}

base::Error leftError(const httpclient::Request& req, const base::Error& why) {
  return httpclient::NewURLError(httpclient::OperationName(req.Method), httpclient::ShownURL(req), why);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The lock of a shared transfer lasts as long as its first caller may wait
// for it, within these bounds: a holder that is gone frees the others soon.
constexpr std::chrono::milliseconds kShortestLock{1000}, kLongestLock{10000};

// With 300 ms left the lock lasts 1 s, with 25 s left it lasts 10 s. A deadline already past gives
// a negative rest, which the clamp lifts to 1 s.
std::chrono::milliseconds lockTTL(const base::Context& ctx) {
  auto d = ctx.Deadline();
  if (!d) return kLongestLock;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Clock::now());
  return std::clamp(left, kShortestLock, kLongestLock);
}

}  // namespace

const base::Error& ErrRateLimited() {
  static const base::Error e = base::Error::Sentinel("upstream rate limit reached");
  return e;
}

// What a request shares with other replicas.
struct Upstream::SharedKeys {
  std::string digest;   // of the instance, the service and the request; empty: nothing
  bool flight = false;  // identical requests in flight share one transfer
  bool cache = false;   // its answer may be kept for all
};

// Members are initialised in the order the class declares them. The argument is moved into
// service_ first, so metrics_ must read service_ and must stay declared after it.
Upstream::Upstream(std::string serviceId, Policy policy, SharedScope shared)
    : service_(std::move(serviceId)),
      policy_(policy),
      cachePrefix_(newCachePrefix()),
      metrics_(service_),
      shared_(std::move(shared)) {
  if (coalescingSwitchedOff()) policy_.coalesce = false;
  if (policy_.rateLimit) {
    // The local bucket is built even with a shared state: it supplies the interval and tolerance
    // for the shared reservation and takes over when that gives no answer.
    bucket_ = std::make_unique<TokenBucket>(policy_.rateLimit->requests, policy_.rateLimit->per,
                                            policy_.rateLimit->burst);
    // The limit's description is part of the digest, so replicas configured with different limits
    // do not count against one bucket.
    if (shared_.state)
      bucketDigest_ = SharedDigest({shared_.instance, service_, DescribeRateLimit(*policy_.rateLimit)});
  }
}

// Reads policy_.rateLimit unchecked, so it may be called only when a limit is set. The marker lets
// callers recognise the refusal without parsing its text.
base::Error Upstream::throttledError() const {
  return base::Error::New(base::Sprintf("rate limit of service %s reached (%s): no request slot before the "
                                        "query's deadline",
                                        service_, DescribeRateLimit(*policy_.rateLimit)))
      .WithMarker(ErrRateLimited());
}

// An empty error means the token is granted. The reservation is judged by ctx's deadline, but the
// wait runs on transferCtx, the context the transfer itself is given.
base::Error Upstream::awaitToken(const base::Context& ctx, const base::Context& transferCtx, TransferState& state,
                                 const httpclient::Request& req) const {
  if (shared_.state)
    if (auto answer = awaitSharedToken(ctx, transferCtx, state, req)) return *answer;
  auto logger = [&] { return backend::log::DefaultLogger()->FromContext(ctx); };
  auto now = Clock::now();
  // The slot is reserved before the wait, so later requests queue behind it; no value means that
  // no slot comes up before the deadline.
  auto at = bucket_->Reserve(now, ctx.Deadline());
  if (!at) {
    logger()->Debug("upstream request refused by the rate limit",
                    {"service", service_, "method", req.Method, "url", httpclient::ShownURL(req), "limit",
                     DescribeRateLimit(*policy_.rateLimit)});
    return throttledError();
  }
  if (*at <= now) return {};
  // The flag covers the wait alone, so the send that follows runs with it cleared.
  state.waitingForToken = true;
  bool ended = transferCtx.WaitFor(*at - now);
  state.waitingForToken = false;
  if (ended) {
    // The request will not be sent, so its reserved slot goes back for others to use.
    bucket_->Release(Clock::now());
    return leftError(req, transferCtx.Err());
  }
  // Measures the time really spent, not the planned wait. Requests that got a token at once have
  // returned above and add no observation.
  auto waited = Clock::now() - now;
  metrics_.Throttled(seconds(waited));
  logger()->Debug("upstream request throttled", {"service", service_, "method", req.Method, "url",
                                                 httpclient::ShownURL(req), "waited", waited, "limit",
                                                 DescribeRateLimit(*policy_.rateLimit)});
  return {};
}

// Three results: nullopt sends awaitToken on to the local bucket, an empty error grants the token,
// and a set error refuses the request or reports that its context ended.
std::optional<base::Error> Upstream::awaitSharedToken(const base::Context& ctx, const base::Context& transferCtx,
                                                      TransferState& state, const httpclient::Request& req) const {
  using Micros = std::chrono::microseconds;
  auto now = Clock::now();
  std::optional<Micros> longest;
  // Passed on as a remaining duration, because steady clock readings mean nothing on another
  // machine. It stays unset when there is no deadline.
  if (auto d = ctx.Deadline()) longest = std::chrono::duration_cast<Micros>(*d - now);
  const Micros interval = std::chrono::duration_cast<Micros>(bucket_->Interval());
  auto r = SharedReserve(*shared_.state, bucketDigest_, interval,
                         std::chrono::duration_cast<Micros>(bucket_->Tolerance()), longest);
  if (!r) return std::nullopt;
  auto logger = [&] { return backend::log::DefaultLogger()->FromContext(ctx); };
  if (!r->granted) {
    logger()->Debug("upstream request refused by the rate limit",
                    {"service", service_, "method", req.Method, "url", httpclient::ShownURL(req), "limit",
                     DescribeRateLimit(*policy_.rateLimit), "shared", true});
    return throttledError();
  }
  // Must be a constructed empty Error: "return {}" would yield nullopt here, and the request would
  // then take a local token as well.
  if (r->wait.count() <= 0) return base::Error();
  state.waitingForToken = true;
  bool ended = transferCtx.WaitFor(r->wait);
  state.waitingForToken = false;
  if (ended) {
    // Uses the same digest and interval as the reservation, so that exactly the slot taken is
    // given back.
    SharedRelease(*shared_.state, bucketDigest_, interval);
    return leftError(req, transferCtx.Err());
  }
  auto waited = Clock::now() - now;
  metrics_.Throttled(seconds(waited));
  logger()->Debug("upstream request throttled", {"service", service_, "method", req.Method, "url",
                                                 httpclient::ShownURL(req), "waited", waited, "limit",
                                                 DescribeRateLimit(*policy_.rateLimit), "shared", true});
  return base::Error();
}

// The leader transfers and publishes its answer, a follower waits for it. Without a flight, or
// when the wait brings nothing, the request makes its own transfer, so trouble with the shared
// state costs an extra request but does not fail the query.
Outcome Upstream::sendShared(const base::Context& ctx, const base::Context& tctx, TransferState& state,
                             const httpclient::Request& req, const SharedKeys& shared,
                             const std::function<Outcome(const base::Context&, TransferState&)>& transfer) const {
  const SharedState& store = *shared_.state;
  std::optional<SharedFlight> flight;
  if (shared.flight) flight = SharedFlight::Begin(store, shared.digest, lockTTL(ctx));
  if (flight && flight->role() == SharedFlight::Role::Follower) {
    if (auto got = flight->Await(tctx)) {
      if (got->ok()) {
        metrics_.Coalesced();
        backend::log::DefaultLogger()->FromContext(ctx)->Debug(
            "upstream request shared with another replica",
            {"service", service_, "method", req.Method, "url", httpclient::ShownURL(req)});
      }
      // A failed result is handed on too, but is not counted as coalesced.
      return std::move(*got);
    }
  }
  Outcome out = transfer(tctx, state);
  // Kept for all before the waiting replicas hear of it, so that those
  // arriving next find it in the cache.
  if (shared.cache && out.ok() && storable(*out)) SharedCachePut(store, shared.digest, *out, policy_.cacheTTL);
  // The leader finishes after a failure as well, with nullptr because there is no response to pass
  // on. A follower that transferred for itself holds no leadership and must not finish the flight.
  if (flight && flight->role() == SharedFlight::Role::Leader) flight->Finish(out.ok() ? &*out : nullptr);
  return out;
}

Outcome Upstream::fetch(const base::Context& ctx, const httpclient::Request& req, const std::string& key,
                        const SharedKeys& shared, const Send& send) const {
  // The lambdas capture the arguments by reference, so neither may outlive this call.
  std::function<Outcome(const base::Context&, TransferState&)> direct =
      [&](const base::Context& tctx, TransferState& state) -> Outcome {
    if (bucket_)
      if (auto err = awaitToken(ctx, tctx, state, req)) return err;
    return send(tctx);
  };
  auto transfer = [&](const base::Context& tctx, TransferState& state) -> Outcome {
    if (shared.digest.empty()) return direct(tctx, state);
    return sendShared(ctx, tctx, state, req, shared, direct);
  };
  // No key means no coalescing within the process. Nobody else can join the transfer, so its state
  // is local and goes unread.
  if (key.empty()) {
    TransferState state;
    return transfer(ctx, state);
  }
  auto r = coalescer_.Do(ctx, key, transfer);
  if (r.joined) {
    metrics_.Coalesced();
    backend::log::DefaultLogger()->FromContext(ctx)->Debug(
        "upstream request coalesced",
        {"service", service_, "method", req.Method, "url", httpclient::ShownURL(req)});
  }
  if (r.left) {
    // A deadline that ran out during the token wait is reported as the rate limit, the real cause;
    // a cancellation there remains an ordinary context error.
    if (r.leftWhileThrottled && base::Is(r.left, base::ErrDeadlineExceeded())) return throttledError();
    return leftError(req, r.left);
  }
  return std::move(r.outcome);
}

Upstream::Answer Upstream::Do(const base::Context& ctx, const httpclient::Request& req, int64_t maxBodyBytes,
                              CacheUse cacheUse, const Send& send, const AboveCache* above) const {
  // Only these methods are shared or repeated: sending a POST twice could carry out its effect
  // twice.
  const bool idempotent = req.Method == "GET" || req.Method == "HEAD";
  ResponseCache& cache = shared_.front ? *shared_.front : ResponseCache::Process();
  // HEAD is coalesced and retried but not cached. There must also be a place to keep the answer,
  // either a front cache with capacity or the shared state.
  const bool cacheable = cacheUse == CacheUse::Allowed && policy_.cacheTTL.count() > 0 && req.Method == "GET" &&
                         (cache.MaxBytes() > 0 || shared_.state);
  const int retries = idempotent ? policy_.retryMax : 0;
  std::string key = (policy_.coalesce && idempotent) || cacheable ? RequestKey(req, maxBodyBytes) : std::string();
  const std::string cacheKey = cacheable ? cachePrefix_ + key : std::string();
  SharedKeys shared;
  if (shared_.state && !key.empty()) {
    // Built from the plain key, not cacheKey: the prefix is a counter of this process and would
    // differ between replicas. The instance name separates the entries instead.
    shared.digest = SharedDigest({shared_.instance, service_, key});
    shared.flight = policy_.coalesce && idempotent;
    shared.cache = cacheable;
  }
  // Has to come after cacheKey and the digest are built from the key. With coalescing off and
  // caching on, those two stay filled while the empty key tells fetch not to coalesce.
  if (!policy_.coalesce || !idempotent) key.clear();

  // Every attempt starts at the cache again, since another request may have stored an answer
  // during the delay.
  for (int attempt = 0;; ++attempt) {
    if (cacheable) {
      auto served = [&](Answer a, Clock::duration sinceStored) {
        metrics_.CacheHit();
        auto age = std::chrono::duration_cast<std::chrono::milliseconds>(sinceStored);
        backend::log::DefaultLogger()->FromContext(ctx)->Debug(
            "upstream answer from the cache",
            {"service", service_, "method", req.Method, "url", httpclient::ShownURL(req), "age", age});
        a.cacheAge = age;
        a.cacheKey = cacheKey;
        return a;
      };
      const auto now = Clock::now();
      // The layer above first: it spares the copy of the answer.
      if (above && *above)
        if (auto storedAt = cache.FreshSince(cacheKey, now); storedAt && (*above)(cacheKey, *storedAt)) {
          // Outcome keeps its default error here, so callers must look at answeredAbove before
          // they read it.
          Answer a;
          a.answeredAbove = true;
          a.cachedAt = *storedAt;
          return served(std::move(a), now - *storedAt);
        }
      if (auto hit = cache.Get(cacheKey, now)) {
        Answer a{std::move(hit->response), std::nullopt};
        a.cachedAt = now - hit->age;
        return served(std::move(a), hit->age);
      }
      if (shared.cache)
        if (auto hit = SharedCacheGet(*shared_.state, shared.digest); hit && hit->age < policy_.cacheTTL) {
          metrics_.CacheHit();
          backend::log::DefaultLogger()->FromContext(ctx)->Debug(
              "upstream answer from the cache", {"service", service_, "method", req.Method, "url",
                                                 httpclient::ShownURL(req), "age", hit->age, "shared", true});
          // Kept in front for the rest of its time.
          const auto storedAt = Clock::now() - hit->age;
          // The entry is backdated: with a TTL of 60 s and an age of 40 s it has 20 s left here,
          // not a new 60. The copy must be made before the response is moved out below.
          cache.Put(cacheKey, hit->response, storedAt, policy_.cacheTTL);
          Answer a{std::move(hit->response), hit->age};
          a.cacheKey = cacheKey;
          a.cachedAt = storedAt;
          return a;
        }
      // Counted on the first attempt only, so a retried request is one miss.
      if (attempt == 0) metrics_.CacheMiss();
    }
    Outcome out = fetch(ctx, req, key, shared, send);
    // Failures without an HTTP answer are not retried; only a status with Retry-After is.
    if (!out.ok()) return Answer{std::move(out), std::nullopt};
    if (cacheable && storable(*out)) {
      const auto now = Clock::now();
      cache.Put(cacheKey, *out, now, policy_.cacheTTL);
      Answer a{std::move(out), std::nullopt};
      a.cacheKey = cacheKey;
      a.cachedAt = now;
      // Retried below like any other answer; a 429 is never storable.
      return a;
    }
    // retryMax counts the repeats, so a value of 2 allows three sends. Each repeat goes through
    // fetch and needs a token of its own.
    if (attempt < retries && IsRetryAfterStatus(out->StatusCode)) {
      // The header may hold a date, which only the system clock can be compared with.
      auto asked = ParseRetryAfter(out->Headers.Get("Retry-After"), std::chrono::system_clock::now());
      auto delay = asked ? std::optional(retryDelay(*asked, attempt)) : std::nullopt;
      if (delay && fitsDeadline(ctx, *delay)) {
        metrics_.Retried(out->StatusCode);
        backend::log::DefaultLogger()->FromContext(ctx)->Debug(
            "retrying upstream request after Retry-After",
            {"service", service_, "method", req.Method, "url", httpclient::ShownURL(req), "status",
             out->StatusCode, "delay", *delay, "attempt", attempt + 1});
        if (ctx.WaitFor(*delay)) return Answer{leftError(req, ctx.Err()), std::nullopt};
        continue;
      }
    }
    // Out of attempts, without a readable Retry-After or with too long a delay, the caller gets
    // the 429 or 503 itself as a successful outcome.
    return Answer{std::move(out), std::nullopt};
  }
}

}  // namespace pluginclient::upstream
