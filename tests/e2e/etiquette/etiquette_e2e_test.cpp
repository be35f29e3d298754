// Upstream etiquette through the real executable against a local server
// that counts requests: identical concurrent queries share one request (and
// a cancelled waiter does not spoil it for the others), the response cache
// answers within its TTL, the rate limit spaces requests out or refuses
// them cleanly, and a Retry-After answer is waited out when it fits in the
// query's deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "e2e/etiquette/etiquette_plugin.h"
#include "support/counting_server_fixture.h"

namespace {

using namespace etiquette;

class EtiquetteE2E : public support::CountingServerTest {
 protected:
  std::string url(const std::string& path) const { return server_->URL() + path; }
};

TEST_F(EtiquetteE2E, IdenticalConcurrentQueriesShareOneRequestPerDataSource) {
  Plugin p(url("/delay/2000"), url("/delay/0"));
  ASSERT_TRUE(p.ok()) << p.Stderr();
  // The direct answer, alone.
  auto direct = p.Query(7, "{}", kHttpbin);
  ASSERT_TRUE(direct.status.ok()) << direct.status.error_message();
  ASSERT_EQ(direct.error, "");
  ASSERT_EQ(server_->Count("/delay/2000/get"), 1);

  auto answers = concurrently(50, [&](int) { return p.Query(7, "{}", kHttpbin); });
  EXPECT_EQ(server_->Count("/delay/2000/get"), 2);
  for (const auto& a : answers) {
    ASSERT_TRUE(a.status.ok()) << a.status.error_message();
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(a.frame, direct.frame);
  }
  std::string metrics = p.Metrics();
  EXPECT_EQ(sample(metrics, "pluma_upstream_coalesced_total{service=\"httpbin\"}"), 49) << metrics;
  EXPECT_NE(p.Stderr().find("\"@message\":\"upstream request coalesced\""), std::string::npos);

  // Two data sources never share: two requests for 2 x 10 queries.
  answers = concurrently(20, [&](int i) { return p.Query(100 + i % 2, "{}", kHttpbin); });
  for (const auto& a : answers) EXPECT_EQ(a.error, "") << a.status.error_message();
  EXPECT_EQ(server_->Count("/delay/2000/get"), 4);
}

TEST_F(EtiquetteE2E, AWaiterThatCancelsLeavesTheOthersTheirAnswer) {
  Plugin p(url("/delay/2500"), url("/delay/0"));
  ASSERT_TRUE(p.ok()) << p.Stderr();
  // First the caller whose thread runs the transfer cancels, then a later one.
  for (int cancelling : {0, 5}) {
    SCOPED_TRACE(cancelling);
    int before = server_->Count("/delay/2500/get");
    auto answers = concurrently(10, [&](int i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return p.Query(7, "{}", kHttpbin, 20000, i == cancelling ? 900 : 0);
    });
    EXPECT_EQ(server_->Count("/delay/2500/get"), before + 1);
    for (int i = 0; i < 10; ++i) {
      if (i == cancelling) {
        EXPECT_EQ(answers[i].status.error_code(), grpc::StatusCode::CANCELLED);
        EXPECT_LT(answers[i].seconds, 2.0);
      } else {
        ASSERT_TRUE(answers[i].status.ok()) << i << ": " << answers[i].status.error_message();
        EXPECT_EQ(answers[i].error, "") << i;
        EXPECT_NE(answers[i].frame.find("\"executedQueryString\""), std::string::npos) << i;
      }
    }
  }
}

TEST_F(EtiquetteE2E, CacheAnswersWithinItsTTLAndSaysHowOld) {
  Plugin p(url("/delay/0"), url("/delay/0"));
  ASSERT_TRUE(p.ok()) << p.Stderr();
  const std::string settings = R"({"services":{"httpbin":{"cache":{"ttl":"1500ms"}}}})";
  auto first = p.Query(7, settings, kHttpbin);
  ASSERT_EQ(first.error, "") << first.status.error_message();
  EXPECT_EQ(first.frame.find("\"cache\""), std::string::npos) << first.frame;
  for (int i = 0; i < 5; ++i) {
    auto again = p.Query(7, settings, kHttpbin);
    ASSERT_EQ(again.error, "");
    EXPECT_NE(again.frame.find("\"custom\":{\"cache\":{\"ageSeconds\":"), std::string::npos) << again.frame;
  }
  EXPECT_EQ(server_->Count("/delay/0/get"), 1);
  // The other service has no cache; another data source has its own.
  p.Query(7, settings, kEcho);
  p.Query(7, settings, kEcho);
  p.Query(8, settings, kHttpbin);
  EXPECT_EQ(server_->Count("/delay/0/get"), 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(1700));
  auto expired = p.Query(7, settings, kHttpbin);
  ASSERT_EQ(expired.error, "");
  EXPECT_EQ(expired.frame.find("\"cache\""), std::string::npos) << expired.frame;
  EXPECT_EQ(server_->Count("/delay/0/get"), 5);
  std::string metrics = p.Metrics();
  EXPECT_EQ(sample(metrics, "pluma_upstream_cache_hits_total{service=\"httpbin\"}"), 5) << metrics;
  EXPECT_EQ(sample(metrics, "pluma_upstream_cache_misses_total{service=\"httpbin\"}"), 3) << metrics;
  EXPECT_NE(p.Stderr().find("\"@message\":\"upstream answer from the cache\""), std::string::npos);
}

TEST_F(EtiquetteE2E, HealthChecksAskTheServerNeverTheCache) {
  Plugin p(url("/delay/0"), url("/delay/1"));
  ASSERT_TRUE(p.ok()) << p.Stderr();
  const std::string settings = R"({"services":{"httpbin":{"cache":{"ttl":"60s"}}}})";
  ASSERT_EQ(p.Query(7, settings, kHttpbin).error, "");
  EXPECT_EQ(server_->Count("/delay/0/get"), 1);
  // The health check sends the same request as the query: each one reaches
  // the server, and none leaves an answer in the cache.
  for (int i = 0; i < 2; ++i) EXPECT_NE(p.CheckHealth(7, settings).find("succeeded for 'GET' query"), std::string::npos);
  EXPECT_EQ(server_->Count("/delay/0/get"), 3);
  auto again = p.Query(7, settings, kHttpbin);
  ASSERT_EQ(again.error, "");
  EXPECT_NE(again.frame.find("\"custom\":{\"cache\":{\"ageSeconds\":"), std::string::npos) << again.frame;
  EXPECT_EQ(server_->Count("/delay/0/get"), 3);
}

TEST_F(EtiquetteE2E, RateLimitSpacesRequestsOutOrRefusesThemCleanly) {
  // Identical queries would share requests: coalescing is off here, so that
  // every query is a request of its own for the limit to hold back.
  Plugin p(url("/delay/0"), url("/delay/0"), {{"PLUMA_COALESCE", "0"}});
  ASSERT_TRUE(p.ok()) << p.Stderr();
  const std::string settings = R"({"services":{"httpbin":{"rateLimit":{"requests":5,"per":"1s","burst":1}}}})";
  auto start = Clock::now();
  auto answers = concurrently(20, [&](int) { return p.Query(7, settings, kHttpbin); });
  double total = secondsSince(start);
  for (const auto& a : answers) EXPECT_EQ(a.error, "") << a.status.error_message();
  EXPECT_EQ(server_->Count("/delay/0/get"), 20);
  EXPECT_GE(total, 3.5);
  EXPECT_LT(total, 12.0);
  auto times = server_->Times("/delay/0/get");
  ASSERT_EQ(times.size(), 20u);
  for (size_t k = 1; k < times.size(); ++k) EXPECT_GE(times[k] - times[0], 0.2 * k - 0.1) << k;
  // Every request but those that found a token at hand waited for one.
  EXPECT_GE(sample(p.Metrics(), "pluma_upstream_throttled_seconds_count{service=\"httpbin\"}"), 10);

  // With 1.5 s to go, those that cannot get a slot in time fail at once
  // with an error naming the limit; the others are answered (a slow machine
  // may still miss the deadline with a late slot).
  answers = concurrently(20, [&](int) { return p.Query(8, settings, kHttpbin, 1500); });
  int answered = 0, refused = 0;
  for (const auto& a : answers) {
    if (a.status.ok() && a.error.empty()) {
      ++answered;
    } else if (a.status.ok()) {
      ++refused;
      EXPECT_EQ(a.error, "error executing query get. error: rate limit of service httpbin reached (5 requests per 1s, "
                         "burst 1): no request slot before the query's deadline");
      EXPECT_LT(a.seconds, 1.0);
    } else {
      EXPECT_EQ(a.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    }
  }
  EXPECT_GE(answered, 4);
  EXPECT_GE(refused, 10);
  EXPECT_LE(server_->Count("/delay/0/get"), 20 + 20 - refused);
}

// A burst that would run years ahead of its rate used to overflow the
// bucket's arithmetic (the first request was refused); the settings check
// now says what the largest burst is, and that one works.
TEST_F(EtiquetteE2E, ARateLimitBurstBeyondAYearIsRefusedClearly) {
  Plugin p(url("/delay/0"), url("/delay/0"), {{"PLUMA_COALESCE", "0"}});
  ASSERT_TRUE(p.ok()) << p.Stderr();
  auto bad = p.Query(7, R"({"services":{"httpbin":{"rateLimit":{"requests":1,"per":"8760h","burst":1000}}}})",
                     kHttpbin);
  EXPECT_NE((bad.status.error_message() + bad.error)
                .find("invalid rateLimit settings of service httpbin: burst must be at most 2 at 1 requests per "
                      "8760h (a burst may run at most 8760h ahead of the rate)"),
            std::string::npos)
      << bad.status.error_message() << bad.error;
  EXPECT_EQ(server_->Count(), 0);
  const std::string largest = R"({"services":{"httpbin":{"rateLimit":{"requests":1,"per":"8760h","burst":2}}}})";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(p.Query(8, largest, kHttpbin).error, "") << i;
  EXPECT_EQ(p.Query(8, largest, kHttpbin, 1500).error,
            "error executing query get. error: rate limit of service httpbin reached (1 requests per 8760h, burst 2): "
            "no request slot before the query's deadline");
  EXPECT_EQ(server_->Count("/delay/0/get"), 2);
}

// "Retry-After: 0" asks for no wait; the retries still back off (100 ms,
// doubling, with jitter) instead of coming back to back.
TEST_F(EtiquetteE2E, RetriesBackOffEvenWhenRetryAfterAsksForNoWait) {
  Plugin p(url("/retry/0/3"), url("/retry/0/50"));
  ASSERT_TRUE(p.ok()) << p.Stderr();
  auto a = p.Query(7, R"({"services":{"httpbin":{"retry":{"max":10}}}})", kHttpbin);
  ASSERT_TRUE(a.status.ok()) << a.status.error_message();
  EXPECT_EQ(a.error, "");
  auto times = server_->Times("/retry/0/3/get");
  ASSERT_EQ(times.size(), 4u);
  for (size_t k = 1; k < times.size(); ++k)
    EXPECT_GE(times[k] - times[k - 1], 0.1 * (1 << (k - 1)) - 0.01) << k;

  // Eleven refusals in a row take their time; the retries that would not
  // fit the query's deadline are not made.
  auto refused = p.Query(7, R"({"services":{"postman_echo":{"retry":{"max":10}}}})", kEcho, 4000);
  ASSERT_TRUE(refused.status.ok()) << refused.status.error_message();
  EXPECT_EQ(refused.error, "429 Too Many Requests: slow down (retry after 0s)");
  const int made = server_->Count("/retry/0/50/get");
  EXPECT_GE(made, 3);
  EXPECT_LE(made, 6);
}

TEST_F(EtiquetteE2E, RetryAfterIsWaitedOutWhenItFitsTheDeadline) {
  Plugin p(url("/retry/1/1"), url("/retry/120/9"));
  ASSERT_TRUE(p.ok()) << p.Stderr();
  auto retried = p.Query(7, "{}", kHttpbin);
  ASSERT_TRUE(retried.status.ok()) << retried.status.error_message();
  EXPECT_EQ(retried.error, "");
  EXPECT_GE(retried.seconds, 0.9);
  EXPECT_LT(retried.seconds, 6.0);
  EXPECT_EQ(server_->Count("/retry/1/1/get"), 2);

  auto refused = p.Query(7, "{}", kEcho, 5000);
  ASSERT_TRUE(refused.status.ok()) << refused.status.error_message();
  EXPECT_EQ(refused.error, "429 Too Many Requests: slow down (retry after 120s)");
  EXPECT_LT(refused.seconds, 2.0);
  EXPECT_EQ(server_->Count("/retry/120/9/get"), 1);

  std::string metrics = p.Metrics();
  EXPECT_EQ(sample(metrics, "pluma_upstream_retries_total{code=\"429\",service=\"httpbin\"}"), 1) << metrics;
  EXPECT_NE(p.Stderr().find("\"@message\":\"retrying upstream request after Retry-After\""), std::string::npos);
}

TEST_F(EtiquetteE2E, RetryAfterCanBeTurnedOff) {
  Plugin p(url("/retry/1/3"), url("/delay/0"));
  ASSERT_TRUE(p.ok()) << p.Stderr();
  auto a = p.Query(7, R"({"services":{"httpbin":{"retry":{"max":0}}}})", kHttpbin);
  ASSERT_TRUE(a.status.ok()) << a.status.error_message();
  EXPECT_EQ(a.error, "429 Too Many Requests: slow down (retry after 1s)");
  EXPECT_LT(a.seconds, 0.9);
  EXPECT_EQ(server_->Count("/retry/1/3/get"), 1);
}

TEST_F(EtiquetteE2E, ShutdownEndsASharedRequestAndEveryWaiter) {
  std::string why;
  auto hold = support::TestServer::Start({}, &why);
  ASSERT_TRUE(hold) << why;
  auto p = std::make_unique<Plugin>(hold->URL() + "/hold", url("/delay/0"));
  ASSERT_TRUE(p->ok()) << p->Stderr();
  auto stat = [&](const std::string& key) {
    std::string text = hold->Stats();
    size_t at = text.find("\"" + key + "\": ");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + key.size() + 4);
  };
  auto calls = std::async(std::launch::async, [&] {
    return concurrently(10, [&](int) { return p->Query(7, "{}", kHttpbin, 60000); });
  });
  for (int i = 0; i < 200 && stat("held") < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the others join
  EXPECT_EQ(stat("held"), 1);
  auto start = Clock::now();
  p->Shutdown();
  EXPECT_LT(secondsSince(start), 10.0);
  for (const auto& a : calls.get()) EXPECT_TRUE(!a.status.ok() || !a.error.empty());
  for (int i = 0; i < 200 && stat("hung_up") < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stat("hung_up"), 1);
}

// With a spec file of its own, a query's parameters make distinct requests:
// they never share a cached answer.
TEST_F(EtiquetteE2E, CachedAnswersNeverCrossParameters) {
  std::string dir = support::TempDir("pluma-etiquette-spec");
  std::string specPath = dir + "/spec.json";
  ASSERT_TRUE(support::WriteFile(specPath, R"({"name": "Counted", "services": ["svc"], "$defs": {
    "services": {"svc": {"name": "Svc", "type": "rest", "servers": ["s"], "queries": ["path"]}},
    "servers": {"s": {"name": "S", "url": ")" + server_->URL() + R"(", "authMethods": ["none"]}},
    "authMethods": {"none": {"type": "none"}},
    "queries": {"path": {"name": "Path", "path": "{p}", "params": [{"key": "p", "in": "path"}],
                         "parsingOptions": {"rootSelector": "$.headers"}}}}})"));
  Plugin p(server_->URL(), server_->URL(), {{"PLUMA_SPEC_FILE", specPath}});
  ASSERT_TRUE(p.ok()) << p.Stderr();
  const std::string settings = R"({"services":{"svc":{"cache":{"ttl":"5m"}}}})";
  auto query = [](const std::string& path) {
    return R"({"serviceId":"svc","queryType":"path","params":{"p":")" + path + R"("}})";
  };
  for (int round = 0; round < 3; ++round)
    for (const char* path : {"/a", "/b"}) {
      auto a = p.Query(7, settings, query(path));
      ASSERT_TRUE(a.status.ok()) << a.status.error_message() << p.Stderr();
      EXPECT_EQ(a.error, "") << path;
      EXPECT_NE(a.frame.find(std::string("\"executedQueryString\":\"") + server_->URL() + path + "\""),
                std::string::npos)
          << a.frame;
    }
  EXPECT_EQ(server_->Count("/a"), 1);
  EXPECT_EQ(server_->Count("/b"), 1);
}

}  // namespace
