/*
 * Tests a response cache that is limited by age and by total bytes, together with the parser for
 * byte counts. Put and Get take the time as a parameter, so expiry is reached by passing a later
 * time point, without sleeping.
 */
#include "sdk/pluginspec/pluginclient/upstream/response_cache.h"

#include <gtest/gtest.h>

namespace pluginclient::upstream {
namespace {

using Clock = ResponseCache::Clock;
const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);

httpclient::Response answer(size_t bodyBytes) {
  httpclient::Response r;
  r.StatusCode = 200;
  r.Status = "200 OK";
  r.Body.assign(bodyBytes, 'x');
  return r;
}

TEST(ResponseCache, FreshWithinTheTTLThenGone) {
  ResponseCache c(1 << 20);
  c.Put("k", answer(10), t0, std::chrono::seconds(30));
  auto hit = c.Get("k", t0 + std::chrono::seconds(12));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->response.Body, std::string(10, 'x'));
  EXPECT_EQ(hit->age, std::chrono::seconds(12));
  EXPECT_FALSE(c.Get("other", t0));
  // The end of the TTL is exclusive: an entry put for 30 s is a miss at exactly 30 s, and it no
  // longer counts in Entries or Bytes.
  EXPECT_FALSE(c.Get("k", t0 + std::chrono::seconds(30)));
  EXPECT_EQ(c.Entries(), 0u);
  EXPECT_EQ(c.Bytes(), 0u);
}

TEST(ResponseCache, StaysUnderItsBoundDroppingTheLeastRecentlyUsed) {
  const size_t bound = 64 * 1024;
  ResponseCache c(bound);
  for (int i = 0; i < 1000; ++i) {
    c.Put("k" + std::to_string(i), answer(4000), t0, std::chrono::minutes(5));
    ASSERT_LE(c.Bytes(), bound);
    if (i == 3) {
      ASSERT_TRUE(c.Get("k0", t0));  // k0 is used again, k1 is not
    }
  }
  // At most 16 bodies of 4000 bytes fit in 65536.
  EXPECT_GT(c.Entries(), 10u);
  EXPECT_TRUE(c.Get("k999", t0));
  EXPECT_FALSE(c.Get("k1", t0));
  // An answer larger than the whole bound is not kept.
  c.Put("big", answer(bound), t0, std::chrono::minutes(5));
  // The body alone equals the bound, so the rest of the entry counts too.
  EXPECT_FALSE(c.Get("big", t0));
  // Refusing the big answer must not evict others.
  EXPECT_TRUE(c.Get("k999", t0));
}

TEST(ResponseCache, ByteCountsOfTheEnvironment) {
  EXPECT_EQ(ParseByteCount("1048576"), 1048576u);
  EXPECT_EQ(ParseByteCount("0"), 0u);
  for (const char* bad : {"", "64MiB", "-1", "1.5", "99999999999999999999999"}) EXPECT_FALSE(ParseByteCount(bad)) << bad;
  EXPECT_FALSE(ParseByteCount(nullptr));
}

}  // namespace
}  // namespace pluginclient::upstream
