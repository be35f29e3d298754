// A token bucket as a schedule: `requests` tokens per `per`, at most `burst`
// at hand. Each request reserves the next token and learns when it may go;
// the clock is passed in, so the bucket itself never reads the time.
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

namespace pluginclient::upstream {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // How far ahead of the rate a full burst may run, (burst - 1) x per /
  // requests: a larger burst is cut to this (the settings refuse one).
  static constexpr Clock::duration kMaxAhead = std::chrono::hours(8760);

  // requests >= 1, per > 0, burst >= 1 (checked by the settings).
  TokenBucket(int64_t requests, Clock::duration per, int64_t burst);

  // Reserves the next token at `now`: the time it is available (now when
  // one is at hand). When that is later than `latest` nothing is reserved.
  std::optional<Clock::time_point> Reserve(Clock::time_point now, std::optional<Clock::time_point> latest);
  // Gives an unused reserved token back.
  void Release(Clock::time_point now);

  Clock::duration Interval() const { return interval_; }
  Clock::duration Tolerance() const { return tolerance_; }

 private:
  Clock::duration interval_;   // between two tokens
  Clock::duration tolerance_;  // how far ahead of the schedule a burst may run
  std::mutex mu_;
  // When the schedule would hand out its next token with no burst left.
  std::optional<Clock::time_point> next_;
};

}  // namespace pluginclient::upstream
