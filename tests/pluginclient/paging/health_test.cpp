// Health checks against a real request-echo server and a closed port.
#include <gtest/gtest.h>

#include "pluginclient/paging/paging_peer_util.h"
#include "support/peers.h"

namespace pluginclient {
namespace {

// Read from the source tree at run time, so the tests that use it depend on the current contents
// of that spec.
std::string embeddedSpec() { return support::ReadFile(support::SourceDir() + "/src/pkg/spec.json"); }

// Both servers of the embedded spec pointed at base.
pluginspec::EnvLookup serversAt(const std::string& base) {
  // The base is captured by value because the lookup is called after serversAt has returned. Any
  // other name gets nullopt and so counts as not set.
  return [base](const std::string& name) -> std::optional<std::string> {
    if (name == pluginspec::ServerURLEnvName("httpbin") || name == pluginspec::ServerURLEnvName("postman_echo"))
      return base;
    return std::nullopt;
  };
}

backend::CheckHealthResult check(const Client& c) {
  return c.CheckHealth(base::Context::Background(), backend::CheckHealthRequest{});
}

// One "rest" service on base with a required variable and three checks.
std::string checkSpec(const std::string& base) {
  // The tenant variable is required and has no default, so settings must supply it. The mode
  // variable defaults to "full", which meets the condition of the second check. The status paths
  // answer with the code they name, so a check that ran against them is recognisable by its number
  // in the message.
  std::string s = R"({
  "name": "Checks", "services": ["svc"],
  "$defs": {
    "services": {"svc": {"type": "rest", "servers": ["s"], "queries": [],
                         "healthChecks": ["posted", "conditional", "unnamed"]}},
    "servers": {"s": {"url": "BASE", "variables": [{"ref": "tenant", "required": true}, {"ref": "mode"}]}},
    "variables": {"tenant": {"name": "Tenant name"}, "mode": {"default": "full"}},
    "queries": {
      "posted": {"name": "Posted", "method": "POST", "path": "/post",
                 "params": [{"key": "who", "in": "query", "default": "${tenant}"}]},
      "conditional": {"name": "Cond", "path": "/status/500", "healthCheckIf": {"ref": "mode", "equals": "full"}},
      "unnamed": {"path": "/status/404"}
    }
  }
})";
  s.replace(s.find("BASE"), 4, base);
  return s;
}

// The tests share one httpbin process, held through a static pointer that is valid only between
// the suite's setup and teardown.
class HealthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    httpbin_ = new std::optional<support::HttpbinServer>(support::HttpbinServer::Start(&why));
    // The reason is printed here because it is not stored. The fatal assertion in SetUp then fails
    // each test before its body runs.
    if (!*httpbin_) std::cerr << why << "\n";
  }
  static void TearDownTestSuite() {
    delete httpbin_;
    httpbin_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(*httpbin_) << "httpbin did not start"; }
  std::string url() const { return (*httpbin_)->URL(); }
  static std::optional<support::HttpbinServer>* httpbin_;
};
std::optional<support::HttpbinServer>* HealthTest::httpbin_ = nullptr;

TEST_F(HealthTest, EmbeddedSpecAgainstHttpbinIsOK) {
  auto c = pagingtest::BuildClient(embeddedSpec(), "{}", serversAt(url()));
  ASSERT_TRUE(c);
  auto r = check(*c);
  EXPECT_EQ(r.Status, backend::HealthStatus::OK);
  // Each of the two services adds its own sentence, joined by a period and a space with no period
  // at the end.
  EXPECT_EQ(r.Message, "health check succeeded for 'GET' query. health check succeeded for 'GET' query");
}

TEST_F(HealthTest, ClosedPortIsAnErrorNamingTheQuery) {
  int port = support::FreePort();
  // With postman_echo disabled only one service is left to fail, so the message consists of a
  // single failure and can be checked at both its start and its end.
  auto c = pagingtest::BuildClient(embeddedSpec(), R"({"services":{"postman_echo":{"disabled":true}}})",
                                   serversAt("http://127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(c);
  auto r = check(*c);
  EXPECT_EQ(r.Status, backend::HealthStatus::ERROR);
  EXPECT_EQ(r.Message.rfind("health check failed for 'GET' query (error: ", 0), 0u) << r.Message;
  EXPECT_NE(r.Message.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << r.Message;
  EXPECT_NE(r.Message.find("connection refused"), std::string::npos) << r.Message;
  EXPECT_EQ(r.Message.back(), ')');
}

TEST_F(HealthTest, EveryServiceDisabledIsOK) {
  // No server lookup is passed, since disabled services are not to be contacted. The bare "OK"
  // differs from the text for a service that is enabled but has no checks.
  auto c = pagingtest::BuildClient(
      embeddedSpec(), R"({"services":{"httpbin":{"disabled":true},"postman_echo":{"disabled":true}}})");
  ASSERT_TRUE(c);
  auto r = check(*c);
  EXPECT_EQ(r.Status, backend::HealthStatus::OK);
  EXPECT_EQ(r.Message, "OK");
}

TEST_F(HealthTest, RequiredVariableConditionsAndStatusCodes) {
  // Missing required variable: nothing is sent.
  auto missing = pagingtest::BuildClient(checkSpec(url()), R"({"variables":{"tenant":""}})");
  ASSERT_TRUE(missing);
  auto r = check(*missing);
  EXPECT_EQ(r.Status, backend::HealthStatus::ERROR);
  // The message uses the variable's display name, not its key "tenant", and replaces the results
  // of the checks altogether.
  EXPECT_EQ(r.Message, "Tenant name missing");

  // A POST definition is checked with POST (httpbin's /post refuses GET);
  // the conditional check runs, the unnamed one is named by its id.
  auto all = pagingtest::BuildClient(checkSpec(url()), R"({"variables":{"tenant":"acme"}})");
  ASSERT_TRUE(all);
  r = check(*all);
  // One failed check is enough for ERROR, even though the first one succeeded. The sentences
  // follow the order of healthChecks in the spec.
  EXPECT_EQ(r.Status, backend::HealthStatus::ERROR);
  EXPECT_EQ(r.Message,
            "health check succeeded for 'Posted' query. health check failed for 'Cond' query (status code: 500). "
            "health check failed for 'unnamed' query (status code: 404)");

  // healthCheckIf not met drops that check.
  auto partial = pagingtest::BuildClient(checkSpec(url()), R"({"variables":{"tenant":"acme","mode":"lite"}})");
  ASSERT_TRUE(partial);
  r = check(*partial);
  // With mode set to "lite" the condition asks for "full" in vain, and the dropped check leaves no
  // trace in the message, neither as passed nor as skipped.
  EXPECT_EQ(r.Message, "health check succeeded for 'Posted' query. health check failed for 'unnamed' query (status code: 404)");
}

TEST_F(HealthTest, NoChecksConfigured) {
  auto c = pagingtest::BuildClient(pagingtest::PagedSpec(url()));
  ASSERT_TRUE(c);
  auto r = check(*c);
  // Having nothing to check counts as healthy, and the message names the service so that this can
  // be told from a check that really ran.
  EXPECT_EQ(r.Status, backend::HealthStatus::OK);
  EXPECT_EQ(r.Message, "ok: no health check configured for service 'api'");
}

}  // namespace
}  // namespace pluginclient
