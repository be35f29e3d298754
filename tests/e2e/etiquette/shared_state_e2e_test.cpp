// Three pluma processes, as three host replicas run them, sharing their
// upstream state through a real redis-server: identical concurrent queries
// of all replicas share one request, one replica's cached answer serves the
// others, a rate limit holds for all of them together, and the loss of the
// server fails no query (each replica warns once and carries on with its
// local state) until it is back and sharing resumes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "e2e/etiquette/etiquette_plugin.h"
#include "support/counting_server_fixture.h"
#include "support/missing_peer.h"
#include "support/redis_server.h"

namespace {

using namespace etiquette;

constexpr const char* kOutage = "\"@message\":\"shared upstream state unavailable, using local state\"";
constexpr const char* kRecovery = "\"@message\":\"shared upstream state available again, sharing resumes\"";

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// pluma_shared_state_errors_total of every op, added up.
double failures(const std::string& metrics) {
  double sum = 0;
  const std::string series = "\npluma_shared_state_errors_total{";
  for (size_t at = metrics.find(series); at != std::string::npos; at = metrics.find(series, at + 1))
    sum += std::atof(metrics.c_str() + metrics.find("} ", at) + 2);
  return sum;
}

class SharedStateE2E : public support::CountingServerTest {
 protected:
  // Starts the shared server; false (the test is skipped) when it is missing.
  bool startRedis(support::RedisServer::Listen listen = support::RedisServer::Listen::Tcp,
                  const support::TestPKI* pki = nullptr, const std::vector<std::string>& extra = {}) {
    std::string why;
    auto r = support::RedisServer::Start(listen, &why, pki, extra);
    if (!r) {
      why_ = why;
      return false;
    }
    redis_.emplace(std::move(*r));
    return true;
  }
  // n replicas whose httpbin service is at path, sharing the server. A
  // machine busy with other tests may be slow to answer: the connect and
  // command timeouts are longer than the defaults unless a test sets them.
  void startReplicas(int n, const std::string& path, std::map<std::string, std::string> env = {}) {
    env.emplace("PLUMA_REDIS_URL", redis_->URL());
    env.emplace("PLUMA_REDIS_COMMAND_TIMEOUT", "1s");
    env.emplace("PLUMA_REDIS_CONNECT_TIMEOUT", "1s");
    for (int i = 0; i < n; ++i) {
      replicas_.push_back(std::make_unique<Plugin>(url(path), url("/delay/0"), env));
      ASSERT_TRUE(replicas_.back()->ok()) << replicas_.back()->Stderr();
    }
  }
  // perReplica queries on every replica at once.
  std::vector<Plugin::Answer> allAtOnce(int perReplica, const std::string& settings, int64_t ds = 7) {
    const int n = static_cast<int>(replicas_.size());
    return concurrently(n * perReplica, [&](int i) { return replicas_[i % n]->Query(ds, settings, kHttpbin); });
  }
  std::string url(const std::string& path) const { return server_->URL() + path; }

  std::optional<support::RedisServer> redis_;
  std::vector<std::unique_ptr<Plugin>> replicas_;
  std::string why_;
};

TEST_F(SharedStateE2E, IdenticalQueriesOfThreeReplicasShareOneRequest) {
  if (!startRedis()) PLUMA_SKIP_WITHOUT_PEER() << why_;
  startReplicas(3, "/delay/1500");
  auto answers = allAtOnce(20, "{}");
  EXPECT_EQ(server_->Count("/delay/1500/get"), 1);
  for (const auto& a : answers) {
    ASSERT_TRUE(a.status.ok()) << a.status.error_message();
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(a.frame, answers[0].frame);
  }
  // Another data source shares nothing with this one.
  auto other = replicas_[1]->Query(8, "{}", kHttpbin);
  EXPECT_EQ(other.error, "");
  EXPECT_EQ(server_->Count("/delay/1500/get"), 2);
}

TEST_F(SharedStateE2E, OneReplicasCachedAnswerServesTheOthersWithinTheTTL) {
  if (!startRedis()) PLUMA_SKIP_WITHOUT_PEER() << why_;
  startReplicas(3, "/delay/0");
  const std::string settings = R"({"services":{"httpbin":{"cache":{"ttl":"2s"}}}})";
  auto first = replicas_[0]->Query(7, settings, kHttpbin);
  ASSERT_EQ(first.error, "") << first.status.error_message();
  EXPECT_EQ(first.frame.find("\"cache\""), std::string::npos) << first.frame;
  for (int i : {1, 2, 1, 2}) {
    auto a = replicas_[i]->Query(7, settings, kHttpbin);
    ASSERT_EQ(a.error, "") << i;
    EXPECT_NE(a.frame.find("\"custom\":{\"cache\":{\"ageSeconds\":"), std::string::npos) << i << a.frame;
  }
  EXPECT_EQ(server_->Count("/delay/0/get"), 1);
  // No answer passes to another data source.
  EXPECT_EQ(replicas_[1]->Query(8, settings, kHttpbin).frame.find("\"cache\""), std::string::npos);
  EXPECT_EQ(server_->Count("/delay/0/get"), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  auto expired = replicas_[2]->Query(7, settings, kHttpbin);
  ASSERT_EQ(expired.error, "");
  EXPECT_EQ(expired.frame.find("\"cache\""), std::string::npos) << expired.frame;
  EXPECT_EQ(server_->Count("/delay/0/get"), 3);
}

// Answers past PLUMA_REDIS_MAX_ANSWER_BYTES stay in their process: cached
// there only, and a replica waiting for another's request sends its own
// once that one has nothing to share.
TEST_F(SharedStateE2E, AnswersPastTheBoundStayLocal) {
  if (!startRedis()) PLUMA_SKIP_WITHOUT_PEER() << why_;
  startReplicas(2, "/delay/500", {{"PLUMA_REDIS_MAX_ANSWER_BYTES", "64"}});
  const std::string settings = R"({"services":{"httpbin":{"cache":{"ttl":"60s"}}}})";
  for (int i : {0, 1, 0}) EXPECT_EQ(replicas_[i]->Query(7, settings, kHttpbin).error, "") << i;
  EXPECT_EQ(server_->Count("/delay/500/get"), 2);
  auto answers = allAtOnce(5, "{}", 8);
  for (const auto& a : answers) EXPECT_EQ(a.error, "") << a.status.error_message();
  EXPECT_EQ(server_->Count("/delay/500/get"), 4);
}

TEST_F(SharedStateE2E, ARateLimitHoldsForTheThreeReplicasTogether) {
  if (!startRedis()) PLUMA_SKIP_WITHOUT_PEER() << why_;
  // Every query a request of its own, for the limit to hold back.
  startReplicas(3, "/delay/0", {{"PLUMA_COALESCE", "0"}});
  const std::string settings = R"({"services":{"httpbin":{"rateLimit":{"requests":5,"per":"1s","burst":1}}}})";
  auto answers = allAtOnce(8, settings);
  for (const auto& a : answers) EXPECT_EQ(a.error, "") << a.status.error_message();
  auto times = server_->Times("/delay/0/get");
  ASSERT_EQ(times.size(), 24u);
  std::sort(times.begin(), times.end());
  for (size_t k = 1; k < times.size(); ++k) EXPECT_GE(times[k] - times[0], 0.2 * k - 0.1) << k;

  // With 1.5 s to go, the queries of all replicas that cannot get a slot in
  // time are refused at once, with the limit's own words.
  answers = concurrently(15, [&](int i) { return replicas_[i % 3]->Query(8, settings, kHttpbin, 1500); });
  int refused = 0;
  for (const auto& a : answers) {
    if (!a.status.ok() || a.error.empty()) continue;
    ++refused;
    EXPECT_EQ(a.error, "error executing query get. error: rate limit of service httpbin reached (5 requests per 1s, "
                       "burst 1): no request slot before the query's deadline");
    EXPECT_LT(a.seconds, 1.0);
  }
  EXPECT_GE(refused, 5);
}

TEST_F(SharedStateE2E, LosingTheServerFailsNoQueryAndSharingResumesWhenItIsBack) {
  if (!startRedis()) PLUMA_SKIP_WITHOUT_PEER() << why_;
  startReplicas(3, "/delay/300");
  const std::string cached = R"({"services":{"httpbin":{"cache":{"ttl":"200ms"}}}})";
  // Load on every replica; the server goes away in the middle of it.
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0}, done{0};
  std::vector<std::thread> load;
  for (int t = 0; t < 12; ++t)
    load.emplace_back([&, t] {
      while (!stop) {
        // Two data sources: one with a cache, one without.
        auto a = t % 2 ? replicas_[t % 3]->Query(7, cached, kHttpbin) : replicas_[t % 3]->Query(17, "{}", kHttpbin);
        if (!a.status.ok() || !a.error.empty()) ++failed;
        ++done;
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  redis_->Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  stop = true;
  for (auto& t : load) t.join();
  EXPECT_EQ(failed, 0) << done;
  EXPECT_GT(done, 24);

  // Each replica on its own: one request per replica.
  int before = server_->Count("/delay/300/get");
  auto answers = allAtOnce(20, "{}", 8);
  for (const auto& a : answers) EXPECT_EQ(a.error, "") << a.status.error_message();
  EXPECT_EQ(server_->Count("/delay/300/get"), before + 3);
  for (auto& r : replicas_) {
    std::string log = r->Stderr();
    EXPECT_EQ(occurrences(log, kOutage), 1) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_GE(failures(r->Metrics()), 1);
  }

  ASSERT_TRUE(redis_->Restart());
  // Past the pause after the failure, the next queries reach it again.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  for (auto& r : replicas_) EXPECT_EQ(r->Query(9, "{}", kHttpbin).error, "");
  before = server_->Count("/delay/300/get");
  answers = allAtOnce(20, "{}", 10);
  for (const auto& a : answers) EXPECT_EQ(a.error, "") << a.status.error_message();
  EXPECT_EQ(server_->Count("/delay/300/get"), before + 1);
  for (auto& r : replicas_) EXPECT_EQ(occurrences(r->Stderr(), kRecovery), 1);

  // A restart between two queries is no outage: the connections that died
  // with it are replaced on the spot.
  ASSERT_TRUE(redis_->Restart());
  before = server_->Count("/delay/300/get");
  answers = allAtOnce(20, "{}", 11);
  for (const auto& a : answers) EXPECT_EQ(a.error, "") << a.status.error_message();
  EXPECT_EQ(server_->Count("/delay/300/get"), before + 1);
  for (auto& r : replicas_) EXPECT_EQ(occurrences(r->Stderr(), kOutage), 1);
}

// A server that stalls (past the command timeout) or is full (refusing
// writes) costs a query no more than that timeout: the replicas answer on
// their own. A stall is an outage (warned); a refused write is counted.
TEST_F(SharedStateE2E, ASlowOrFullServerFailsNoQuery) {
  if (access("/usr/bin/redis-cli", X_OK) != 0) PLUMA_SKIP_WITHOUT_PEER() << "redis-cli is not installed";
  struct Case {
    const char* name;
    std::vector<std::string> settings;
    bool stall;
    const char* op;  // counted failures
    int outages;
  };
  const Case cases[] = {
      {"slow", {"--enable-debug-command", "local"}, true, "cache_get", 1},
      {"full", {"--maxmemory", "1", "--maxmemory-policy", "noeviction"}, false, "cache_put", 0},
  };
  const std::string settings = R"({"services":{"httpbin":{"cache":{"ttl":"60s"}}}})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    replicas_.clear();
    if (!startRedis(support::RedisServer::Listen::Tcp, nullptr, c.settings)) PLUMA_SKIP_WITHOUT_PEER() << why_;
    startReplicas(2, "/delay/0", {{"PLUMA_REDIS_COMMAND_TIMEOUT", "100ms"}});
    // Both connected and idle before the server stalls.
    for (auto& r : replicas_) EXPECT_EQ(r->Query(1, "{}", kHttpbin).error, "");
    if (c.stall) {
      ASSERT_TRUE(
          support::Run("/usr/bin/redis-cli -p " + std::to_string(redis_->port()) + " DEBUG SLEEP 3 >/dev/null 2>&1 &"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int before = server_->Count("/delay/0/get");
    for (auto& r : replicas_) {
      auto a = r->Query(7, settings, kHttpbin);
      EXPECT_EQ(a.error, "") << a.status.error_message();
      EXPECT_LT(a.seconds, 1.5);
    }
    EXPECT_EQ(server_->Count("/delay/0/get"), before + 2);
    std::string log = replicas_[0]->Stderr();
    EXPECT_EQ(occurrences(log, kOutage), c.outages) << log;
    EXPECT_GE(sample(replicas_[0]->Metrics(), std::string("pluma_shared_state_errors_total{op=\"") + c.op + "\"}"), 1);
    redis_.reset();
  }
}

// rediss:// verifies the server's certificate, by name or by IP address:
// with the CA that signed it the replicas share their cache; with another CA
// they refuse the server and each keeps its own.
TEST_F(SharedStateE2E, TLSVerifiesTheServerCertificate) {
  std::string why;
  auto pki = support::TestPKI::Generate(&why);
  if (!pki) PLUMA_SKIP_WITHOUT_PEER() << why;
  if (!startRedis(support::RedisServer::Listen::Tls, &*pki)) PLUMA_SKIP_WITHOUT_PEER() << why_;
  const std::string otherCA = pki->dir + "/other-ca.pem";
  ASSERT_TRUE(support::WriteFile(otherCA, pki->otherCACert));
  const std::string settings = R"({"services":{"httpbin":{"cache":{"ttl":"60s"}}}})";
  const std::string port = std::to_string(redis_->port());
  struct Case {
    std::string ca, host;
    int64_t ds;
    int requests;  // for two replicas asking one after the other
  };
  for (const Case& c : {Case{pki->caCertPath, "localhost", 7, 1}, Case{pki->caCertPath, "127.0.0.1", 8, 1},
                        Case{otherCA, "localhost", 9, 2}}) {
    SCOPED_TRACE(c.ca + " " + c.host);
    replicas_.clear();
    startReplicas(2, "/delay/0",
                  {{"PLUMA_REDIS_CA_FILE", c.ca}, {"PLUMA_REDIS_URL", "rediss://" + c.host + ":" + port}});
    const int before = server_->Count("/delay/0/get");
    for (auto& r : replicas_) EXPECT_EQ(r->Query(c.ds, settings, kHttpbin).error, "");
    EXPECT_EQ(server_->Count("/delay/0/get"), before + c.requests);
    std::string log = replicas_[0]->Stderr();
    EXPECT_EQ(occurrences(log, kOutage), c.requests - 1) << log;
    if (c.requests == 2) {
      EXPECT_NE(log.find("certificate"), std::string::npos) << log;
    }
  }
}

}  // namespace
