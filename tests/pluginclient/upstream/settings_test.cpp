/*
 * Turns a service's cache, rate limit and retry settings into one policy through CheckPolicy and
 * compares the result. The first test passes empty settings, the second fills each part, and the
 * last runs a table in which one part at a time is wrong. Results are read only after ok() has
 * been asserted, since a result holds either a policy or an error.
 */
#include "sdk/pluginspec/pluginclient/upstream/settings.h"

#include <gtest/gtest.h>

namespace pluginclient::upstream {
namespace {

TEST(EtiquetteSettings, DefaultsWhenAbsent) {
  auto p = CheckPolicy("svc", {}, {}, {});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->cacheTTL.count(), 0);
  EXPECT_FALSE(p->rateLimit);
  // Retry settings left out give 2, while an explicit max of 0 stays 0, as the next test shows.
  EXPECT_EQ(p->retryMax, 2);
  EXPECT_TRUE(p->coalesce);
}

TEST(EtiquetteSettings, ReadsEachPart) {
  auto p = CheckPolicy("svc", {true, "30s"}, {true, 10, "1s", 0}, {true, 0});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->cacheTTL.count(), 30000);
  ASSERT_TRUE(p->rateLimit);
  EXPECT_EQ(p->rateLimit->burst, 10);  // as many as requests
  EXPECT_EQ(DescribeRateLimit(*p->rateLimit), "10 requests per 1s, burst 10");
  EXPECT_EQ(p->retryMax, 0);
}

TEST(EtiquetteSettings, ClearErrorsNamingServiceAndMember) {
  struct Case {
    CacheSettings cache;
    RateLimitSettings limit;
    RetrySettings retry;
    std::string message;
  };
  // Messages are compared whole, so rewording one in CheckPolicy means changing it here too. In
  // the 8760h row one request per 8760h puts 8760h between tokens; a burst may run one such
  // interval ahead, which makes 1 + 1 = 2 the largest burst.
  const std::vector<Case> cases = {
      {{true, "soon"}, {}, {}, "invalid cache settings of service svc: ttl: invalid duration \"soon\" (expected a number with ms, s, m or h, such as \"30s\")"},
      {{true, "0s"}, {}, {}, "invalid cache settings of service svc: ttl must be longer than 0s"},
      {{}, {true, 0, "1s", 0}, {}, "invalid rateLimit settings of service svc: requests must be a whole number of at least 1"},
      {{}, {true, 5, "", 0}, {}, "invalid rateLimit settings of service svc: per: invalid duration \"\" (expected a number with ms, s, m or h, such as \"30s\")"},
      {{}, {true, 5, "1s", -2}, {}, "invalid rateLimit settings of service svc: burst must be a whole number of at least 1"},
      {{}, {true, 1, "8760h", 1000}, {}, "invalid rateLimit settings of service svc: burst must be at most 2 at 1 "
                                         "requests per 8760h (a burst may run at most 8760h ahead of the rate)"},
      {{}, {}, {true, 11}, "invalid retry settings of service svc: max must be a whole number from 0 to 10"},
  };
  for (const auto& tc : cases) {
    auto p = CheckPolicy("svc", tc.cache, tc.limit, tc.retry);
    ASSERT_FALSE(p.ok()) << tc.message;
    EXPECT_EQ(p.error().Message(), tc.message);
  }
}

}  // namespace
}  // namespace pluginclient::upstream
