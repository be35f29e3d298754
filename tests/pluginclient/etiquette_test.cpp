// Upstream etiquette through the whole connector (Client::QueryData with its
// HTTP client) against a local server that counts requests: what the real
// executable cannot show with the embedded spec alone — parameters,
// credentials, the cache's byte bound, and a transfer nobody waits for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "pluginclient/connector_test_util.h"
#include "sdk/pluginspec/pluginclient/upstream/response_cache.h"
#include "support/counting_server.h"

namespace pluginclient::testing {
namespace {

// The process's cache is sized once, on first use: small here.
constexpr size_t kCacheBound = 256 * 1024;
// The lambda runs during static initialization, before any test body can touch the cache. The
// final 1 makes setenv replace a value inherited from the environment, and SetUp checks the stored
// result.
const bool kBoundSet = [] { return setenv("PLUMA_CACHE_MAX_BYTES", std::to_string(kCacheBound).c_str(), 1) == 0; }();

// The path goes into the JSON as it is, without escaping, so it must hold no quotes or
// backslashes.
std::string pathQuery(const std::string& path) { return R"({"queryType":"path","params":{"p":")" + path + R"("}})"; }

class EtiquetteTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can dereference server_
  // unchecked. Each test gets its own fixture and server, which lets the request counts be exact.
  void SetUp() override {
    ASSERT_TRUE(kBoundSet);
    std::string why;
    auto s = support::CountingServer::Start(&why);
    ASSERT_TRUE(s) << why;
    server_.emplace(std::move(*s));
  }
  std::optional<support::CountingServer> server_;
};

TEST_F(EtiquetteTest, CacheKeepsParametersApartAndStaysUnderItsBound) {
  auto c = Build(TestSpec(server_->URL()), R"({"services":{"svc":{"cache":{"ttl":"5m"}}}})");
  ASSERT_TRUE(c);
  // Nine queries, but each path may reach the server once: rounds two and three have to come from
  // the cache, whose 5 minute ttl outlasts the test.
  for (int round = 0; round < 3; ++round)
    for (const char* p : {"/a", "/b", "/c"}) EXPECT_EQ(ErrorText(RunQuery(*c, pathQuery(p))), "") << p;
  EXPECT_EQ(server_->Count("/a"), 1);
  EXPECT_EQ(server_->Count("/b"), 1);
  EXPECT_EQ(server_->Count("/c"), 1);

  auto& cache = upstream::ResponseCache::Process();
  // If something had created the cache before the variable was set, the bound checks below would
  // measure against the wrong limit.
  ASSERT_EQ(cache.MaxBytes(), kCacheBound);
  for (int i = 0; i < 1000; ++i) {
    auto r = RunQuery(*c, pathQuery("/size/3000/n" + std::to_string(i)));
    ASSERT_EQ(ErrorText(r), "") << i;
    ASSERT_LE(cache.Bytes(), kCacheBound) << i;
  }
  // A cache that stored nothing would also pass the byte check in the loop, so a minimum number of
  // entries is required too.
  EXPECT_GT(cache.Entries(), 20u);
  // The latest answers are still there; the oldest went first.
  RunQuery(*c, pathQuery("/size/3000/n999"));
  RunQuery(*c, pathQuery("/size/3000/n0"));
  EXPECT_EQ(server_->Count("/size/3000/n999"), 1);
  EXPECT_EQ(server_->Count("/size/3000/n0"), 2);
}

// Answers are cached for GET only and Retry-After is waited out for GET and
// HEAD only: a PUT or PATCH changes something and is never sent twice.
TEST_F(EtiquetteTest, OnlyGetAndHeadAreCachedOrRetried) {
  std::string spec = TestSpec(server_->URL());
  auto put = [&spec](const std::string& from, const std::string& to) { spec.replace(spec.find(from), from.size(), to); };
  put(R"("exec"], "healthChecks")", R"("exec", "HEAD", "PUT", "PATCH"], "healthChecks")");
  put(R"("exec": {"path": "/exec"})", R"("exec": {"path": "/exec"},
      "HEAD": {"method": "HEAD", "path": "{p}", "params": [{"key": "p", "in": "path"}]},
      "PUT": {"method": "PUT", "path": "{p}", "params": [{"key": "p", "in": "path"}]},
      "PATCH": {"method": "PATCH", "path": "{p}", "params": [{"key": "p", "in": "path"}]})");
  auto c = Build(spec, R"({"services":{"svc":{"cache":{"ttl":"5m"},"retry":{"max":2}}}})");
  ASSERT_TRUE(c);
  struct Case {
    std::string queryType;
    int cachedSends, retriedSends;  // requests for three identical queries; for one query told to retry
  };
  const std::vector<Case> cases = {{"path", 1, 2}, {"HEAD", 3, 2}, {"PUT", 3, 1}, {"PATCH", 3, 1}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.queryType);
    const std::string plain = "/m/" + tc.queryType, refused = "/retry/0/1/m/" + tc.queryType;
    auto query = [&](const std::string& p) {
      return RunQuery(*c, R"({"queryType":")" + tc.queryType + R"(","params":{"p":")" + p + R"("}})");
    };
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ErrorText(query(plain)), "");
    EXPECT_EQ(server_->Count(plain), tc.cachedSends);
    query(refused);
    EXPECT_EQ(server_->Count(refused), tc.retriedSends);
  }
}

TEST_F(EtiquetteTest, DifferentCredentialsNeverShareATransfer) {
  const std::string settings = R"({"services":{"svc":{"auth":{"id":"bearer"}}}})";
  auto a = Build(TestSpec(server_->URL()), settings, {{"svc.token", "token-a"}});
  auto b = Build(TestSpec(server_->URL()), settings, {{"svc.token", "token-b"}});
  ASSERT_TRUE(a && b);
  std::vector<std::future<backend::DataResponse>> fs;
  for (int i = 0; i < 20; ++i)
    fs.push_back(std::async(std::launch::async, [&, i] { return RunQuery(i % 2 ? *a : *b, pathQuery("/delay/1500/c")); }));
  // Each caller's frames mask its own token: an answer given to the other
  // data source would show a token that one does not know, in clear.
  std::set<std::string> seen;
  for (auto& f : fs) {
    auto r = f.get();
    ASSERT_EQ(ErrorText(r), "");
    seen.insert(Cell(r, "Authorization"));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"Bearer xxxxx"}));
  EXPECT_EQ(server_->Count("/delay/1500/c"), 2);
}

TEST_F(EtiquetteTest, ATransferNobodyWaitsForIsCancelled) {
  auto c = Build(TestSpec(server_->URL()), "{}");
  ASSERT_TRUE(c);
  auto start = std::chrono::steady_clock::now();
  // Declared after the client on purpose: futures from std::async block in their destructors, so
  // the threads finish before the client they use is destroyed.
  std::vector<std::future<backend::DataResponse>> fs;
  for (int i = 0; i < 3; ++i)
    fs.push_back(std::async(std::launch::async, [&] {
      auto [ctx, cancel] = HostContext().WithTimeout(std::chrono::milliseconds(300));
      auto r = RunQuery(*c, pathQuery("/delay/4000/d"), ctx);
      cancel();
      return r;
    }));
  for (auto& f : fs) EXPECT_NE(ErrorText(f.get()).find("context deadline exceeded"), std::string::npos);
  // Without cancellation the first caller would wait the server's 4 s out.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3.0);
  // All three callers joined a single transfer, and giving up on it started no second one.
  EXPECT_EQ(server_->Count("/delay/4000/d"), 1);
}

TEST_F(EtiquetteTest, BadSettingsFailTheInstanceWithAClearError) {
  for (const auto& [settings, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"services":{"svc":{"cache":{"ttl":"soon"}}}})",
            "invalid cache settings of service svc: ttl: invalid duration \"soon\" (expected a number with ms, s, m or "
            "h, such as \"30s\")"},
           {R"({"services":{"svc":{"rateLimit":{"requests":0,"per":"1s"}}}})",
            "invalid rateLimit settings of service svc: requests must be a whole number of at least 1"},
           // A burst that would run years ahead of its rate (and overflow the
           // bucket's arithmetic).
           {R"({"services":{"svc":{"rateLimit":{"requests":1,"per":"8760h","burst":1000}}}})",
            "invalid rateLimit settings of service svc: burst must be at most 2 at 1 requests per 8760h (a burst may "
            "run at most 8760h ahead of the rate)"},
       }) {
    auto c = New(HostContext(), LoadSpec(TestSpec(server_->URL())), Settings(settings));
    ASSERT_FALSE(c.ok()) << settings;
    EXPECT_EQ(c.error().Message(), message);
  }
}

}  // namespace
}  // namespace pluginclient::testing
