// The upstream layer of two replicas (two Upstream objects with no cache in
// front) against a real redis-server: what they share, under which keys.
#include <gtest/gtest.h>

#include <atomic>

#include "sdk/pluginspec/pluginclient/upstream/redis_connection.h"
#include "sdk/pluginspec/pluginclient/upstream/upstream.h"
#include "support/missing_peer.h"
#include "support/redis_server.h"

namespace pluginclient::upstream {
namespace {

// The token is all that varies, so two requests differ in the Authorization header alone. The path
// contains the word private, which the key check at the end searches for.
httpclient::Request get(const std::string& token) {
  httpclient::Request r;
  r.Method = "GET";
  r.URL = "http://127.0.0.1:1/private/path?q=1";
  r.Headers.Add("Authorization", "Bearer " + token);
  return r;
}

TEST(SharedUpstream, AnswersPassOnlyWithinOneInstanceAndCredentialAndKeysHoldNoSecret) {
  std::string why;
  auto redis = support::RedisServer::Start(support::RedisServer::Listen::Unix, &why);
  if (!redis) PLUMA_SKIP_WITHOUT_PEER() << why;
  SharedStateConfig config;
  config.address = *ParseRedisURL(redis->URL());
  config.prefix = "team-a:";
  auto state = SharedState::New(config);
  ASSERT_TRUE(state.ok()) << state.error().Message();
  Policy policy;
  policy.cacheTTL = std::chrono::seconds(60);
  // The scopes hold a pointer to this object, so it is declared before the replicas and destroyed
  // after them.
  ResponseCache noFront(0);
  auto replica = [&](const std::string& instance) {
    return std::make_unique<Upstream>("svc", policy, SharedScope{*state, instance, &noFront});
  };
  auto first = replica("ds-1"), second = replica("ds-1"), otherInstance = replica("ds-2");
  std::atomic<int> sent{0};
  // The body numbers the transfers: a repeated number means the answer came from the shared state,
  // a new one means that send ran again.
  const Upstream::Send send = [&](const base::Context&) -> Outcome {
    httpclient::Response r;
    r.StatusCode = 200;
    r.Status = "200 OK";
    r.Body = "answer " + std::to_string(++sent);
    return r;
  };
  const auto ctx = base::Context::Background();
  struct Step {
    Upstream* upstream;
    std::string token;
    bool cached;
    const char* body;
  };
  // The order matters, as each step relies on what earlier ones stored. The second replica gets
  // answer 1 without a transfer, another token causes transfer 2 for the same URL, and instance
  // ds-2 causes transfer 3 although its token was used before.
  const Step steps[] = {{first.get(), "secret-a", false, "answer 1"},
                        {second.get(), "secret-a", true, "answer 1"},
                        {second.get(), "secret-b", false, "answer 2"},
                        {first.get(), "secret-b", true, "answer 2"},
                        {otherInstance.get(), "secret-a", false, "answer 3"}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.token);
    auto a = s.upstream->Do(ctx, get(s.token), 1 << 20, CacheUse::Allowed, send);
    ASSERT_TRUE(a.outcome.ok()) << a.outcome.error().Message();
    // cacheAge is set only on an answer taken from the cache, so it must agree with the cached
    // column.
    EXPECT_EQ(a.cacheAge.has_value(), s.cached);
    EXPECT_EQ(a.outcome->Body, s.body);
  }

  auto conn =
      RedisConnection::Open(config.address, nullptr, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  // KEYS * returns the whole database, so a key written outside the two expected families is
  // noticed too.
  auto keys = (*conn)->Command({"KEYS", "*"}, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(keys.ok());
  ASSERT_EQ(keys->type, RedisReply::Type::Array);
  // Three answers cached; the answers the three transfers left for waiting
  // replicas expire soon.
  int cached = 0;
  for (const auto& k : keys->elements) {
    cached += k.str.starts_with("team-a:cache:");
    EXPECT_TRUE(k.str.starts_with("team-a:cache:") || k.str.starts_with("team-a:answer:")) << k.str;
    // Both tokens contain the word secret, so one search covers them; the other words stand for
    // the URL path, the instance and the service.
    for (const char* clear : {"secret", "private", "ds-1", "svc"})
      EXPECT_EQ(k.str.find(clear), std::string::npos) << k.str;
  }
  // One entry for each transfer. The short-lived answer keys are not counted, because some may
  // have expired by now.
  EXPECT_EQ(cached, 3);
}

}  // namespace
}  // namespace pluginclient::upstream
