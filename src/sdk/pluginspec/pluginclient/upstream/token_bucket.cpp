/*
 * Spaces requests evenly by keeping one time point, next_, which Reserve moves forward by an
 * interval and Release moves back.
 */
#include "sdk/pluginspec/pluginclient/upstream/token_bucket.h"

#include <algorithm>

namespace pluginclient::upstream {

TokenBucket::TokenBucket(int64_t requests, Clock::duration per, int64_t burst)
    : interval_(per / std::max<int64_t>(requests, 1)), tolerance_(interval_ * (std::max<int64_t>(burst, 1) - 1)) {}

std::optional<TokenBucket::Clock::time_point> TokenBucket::Reserve(Clock::time_point now,
                                                                   std::optional<Clock::time_point> latest) {
  std::lock_guard<std::mutex> lock(mu_);
  // An idle bucket refills up to the burst: the schedule never lags the clock.
  Clock::time_point next = next_ ? std::max(*next_, now) : now;
  // With 10 requests per 1s and burst 3, interval is 100 ms and tolerance 200 ms: three calls at
  // once go immediately, the fourth waits 100 ms.
  Clock::time_point at = std::max(now, next - tolerance_);
  if (latest && at > *latest) return std::nullopt;
  next_ = next + interval_;
  return at;
}

void TokenBucket::Release(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (next_) next_ = std::max(*next_ - interval_, now);
}

}  // namespace pluginclient::upstream
