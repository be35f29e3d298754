#include "sdk/pluginspec/pluginclient/upstream/token_bucket.h"

#include <algorithm>

namespace pluginclient::upstream {

namespace {

using Clock = TokenBucket::Clock;

// interval x (burst - 1), saturated at kMaxAhead: a long interval and a
// large burst must not wrap around into a negative span.
Clock::duration burstSpan(Clock::duration interval, int64_t burst) {
  const Clock::rep extra = std::max<int64_t>(burst, 1) - 1;
  Clock::rep span = 0;
  if (interval.count() > 0 && __builtin_mul_overflow(interval.count(), extra, &span)) return TokenBucket::kMaxAhead;
  return std::min(Clock::duration(span), TokenBucket::kMaxAhead);
}

// t + d, saturated at the clock's last instant (a schedule far ahead,
// with many waiters queued at a long interval).
Clock::time_point later(Clock::time_point t, Clock::duration d) {
  Clock::rep sum = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) return Clock::time_point::max();
  return Clock::time_point(Clock::duration(sum));
}

}  // namespace

TokenBucket::TokenBucket(int64_t requests, Clock::duration per, int64_t burst)
    : interval_(per / std::max<int64_t>(requests, 1)), tolerance_(burstSpan(interval_, burst)) {}

std::optional<TokenBucket::Clock::time_point> TokenBucket::Reserve(Clock::time_point now,
                                                                   std::optional<Clock::time_point> latest) {
  std::lock_guard<std::mutex> lock(mu_);
  // An idle bucket refills up to the burst: the schedule never lags the clock.
  Clock::time_point next = next_ ? std::max(*next_, now) : now;
  // next - tolerance_, without going below the clock's range.
  Clock::time_point at = next - now > tolerance_ ? next - tolerance_ : now;
  if (latest && at > *latest) return std::nullopt;
  next_ = later(next, interval_);
  return at;
}

void TokenBucket::Release(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (next_) next_ = std::max(*next_ - interval_, now);
}

}  // namespace pluginclient::upstream
