// The bucket's schedule under an injected clock: every time is a parameter.
#include "sdk/pluginspec/pluginclient/upstream/token_bucket.h"

#include <gtest/gtest.h>

namespace pluginclient::upstream {
namespace {

using std::chrono::milliseconds;
using Clock = TokenBucket::Clock;

const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);

TEST(TokenBucket, BurstAtOnceThenOneTokenPerInterval) {
  // Five tokens per second make one every 200 ms. The burst of 3 goes at t0, and the next two wait
  // 200 and 400 ms.
  TokenBucket b(5, std::chrono::seconds(1), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.Reserve(t0, std::nullopt), t0) << i;
  EXPECT_EQ(b.Reserve(t0, std::nullopt), t0 + milliseconds(200));
  EXPECT_EQ(b.Reserve(t0, std::nullopt), t0 + milliseconds(400));
  // Reservations made later still queue behind the earlier ones.
  EXPECT_EQ(b.Reserve(t0 + milliseconds(100), std::nullopt), t0 + milliseconds(600));
}

TEST(TokenBucket, TwentyRequestsAtFivePerSecondSpanAboutFourSeconds) {
  TokenBucket b(5, std::chrono::seconds(1), 1);
  Clock::time_point last;
  // The first request goes at once and the other 19 follow 200 ms apart: 19 * 200 = 3800.
  for (int i = 0; i < 20; ++i) last = *b.Reserve(t0, std::nullopt);
  EXPECT_EQ(last, t0 + milliseconds(3800));
}

TEST(TokenBucket, IdleTimeRefillsUpToTheBurstOnly) {
  TokenBucket b(10, std::chrono::seconds(1), 2);
  for (int i = 0; i < 2; ++i) b.Reserve(t0, std::nullopt);
  const auto later = t0 + std::chrono::seconds(60);
  EXPECT_EQ(b.Reserve(later, std::nullopt), later);
  EXPECT_EQ(b.Reserve(later, std::nullopt), later);
  // A minute at 10 per second would earn 600 tokens, but the bucket keeps 2, so the third request
  // waits 100 ms.
  EXPECT_EQ(b.Reserve(later, std::nullopt), later + milliseconds(100));
}

TEST(TokenBucket, ARequestThatCannotGoInTimeReservesNothing) {
  TokenBucket b(1, std::chrono::seconds(1), 1);
  EXPECT_EQ(b.Reserve(t0, t0), t0);
  // The next token is due at 1000 ms, past this deadline. Had the refused call taken it, the next
  // answer would be 2000 ms. A deadline equal to the due time is met.
  EXPECT_EQ(b.Reserve(t0, t0 + milliseconds(500)), std::nullopt);
  EXPECT_EQ(b.Reserve(t0, t0 + milliseconds(1000)), t0 + milliseconds(1000));
}

TEST(TokenBucket, AReleasedTokenGoesToTheNextRequest) {
  TokenBucket b(1, std::chrono::seconds(1), 1);
  b.Reserve(t0, std::nullopt);
  EXPECT_EQ(b.Reserve(t0, std::nullopt), t0 + milliseconds(1000));
  // Hands back the token due at 1000 ms; without this the next one would be due at 2000 ms.
  b.Release(t0);
  EXPECT_EQ(b.Reserve(t0, std::nullopt), t0 + milliseconds(1000));
}

// A burst that would run further ahead of its rate than kMaxAhead (up to
// beyond the clock's range) is cut to it, and a schedule queued centuries
// ahead stops at the clock's last instant: no arithmetic wraps around, and
// the first request still goes at once.
TEST(TokenBucket, HugeBurstsAndQueuesSaturate) {
  const auto year = std::chrono::hours(8760);
  for (int64_t burst : {int64_t{1000}, INT64_MAX}) {
    SCOPED_TRACE(burst);
    TokenBucket b(1, year, burst);
    EXPECT_EQ(b.Reserve(t0, t0), t0);
    EXPECT_EQ(b.Reserve(t0, t0), t0);
    EXPECT_EQ(b.Reserve(t0, t0 + std::chrono::hours(1)), std::nullopt);
    Clock::time_point last;
    for (int i = 0; i < 400; ++i) last = *b.Reserve(t0, std::nullopt);
    EXPECT_GT(last, t0 + 290 * year);
  }
}

}  // namespace
}  // namespace pluginclient::upstream
