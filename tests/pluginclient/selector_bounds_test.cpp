// Selectors from a spec that never finish: the query's deadline ends the
// evaluation (root, error and total selectors), the query fails on its own
// and the same client goes on answering.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pluginclient/connector_test_util.h"
#include "support/peers.h"

namespace pluginclient::testing {
namespace {

// A tail-recursive JSONata loop: it never deepens, it only runs.
constexpr const char* kLoop = "($f := function($x){ $f($x + 1) }; $f(0))";

std::string loopingSpec(const std::string& base) {
  std::string s = R"({
  "name": "Loops", "services": ["svc"],
  "$defs": {
    "services": {"svc": {"name": "Svc", "type": "rest", "servers": ["s"],
                         "queries": ["root", "errsel", "total", "fine"], "healthChecks": []}},
    "servers": {"s": {"name": "S", "url": "BASE", "authMethods": ["none"]}},
    "authMethods": {"none": {"type": "none"}},
    "queries": {
      "root": {"path": "/echo", "parsingOptions": {"rootSelector": "LOOP"}},
      "errsel": {"path": "/json-error", "errorHandler": {"errorSelector": "LOOP"}},
      "total": {"path": "/echo", "parsingOptions": {"rootSelector": "$.headers"},
                "pagination": {"strategy": "offset", "offsetParam": "offset", "pageSize": 1, "totalSelector": "LOOP"}},
      "fine": {"path": "/echo", "parsingOptions": {"rootSelector": "$.headers"}}
    }
  }
})";
  s.replace(s.find("BASE"), 4, base);
  for (size_t at; (at = s.find("LOOP")) != std::string::npos;) s.replace(at, 4, kLoop);
  return s;
}

TEST(SelectorBoundsTest, LoopingSelectorsStopAtTheDeadline) {
  std::string why;
  auto peer = support::TestServer::Start({}, &why);
  ASSERT_TRUE(peer) << why;
  auto c = Build(loopingSpec(peer->URL()), "{}");
  ASSERT_TRUE(c);
  constexpr auto kDeadline = std::chrono::seconds(2);
  // Within deadline + 100 ms on an idle machine; the bound leaves room for a
  // loaded CI machine under the sanitizers.
  constexpr auto kBound = kDeadline + std::chrono::milliseconds(1000);
  struct Case {
    std::string queryType, error;
  };
  const std::vector<Case> cases = {
      {"root", "error evaluating JSONata expression\nevaluation stopped: context deadline exceeded"},
      // The selector is stopped; the message comes from the usual places.
      {"errsel", "404 Not Found: the thing is missing"},
      {"total", "context deadline exceeded"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.queryType);
    auto [ctx, cancel] = HostContext().WithTimeout(kDeadline);
    auto start = std::chrono::steady_clock::now();
    auto r = RunQuery(*c, R"({"queryType":")" + tc.queryType + R"("})", ctx);
    auto took = std::chrono::steady_clock::now() - start;
    cancel();
    EXPECT_LT(took, kBound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    std::cerr << tc.queryType << ": ended after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_NE(ErrorText(r).find(tc.error), std::string::npos) << ErrorText(r);
    // The client keeps serving.
    EXPECT_EQ(ErrorText(RunQuery(*c, R"({"queryType":"fine"})")), "");
  }

  // The host cancelling the call stops a loop just the same.
  auto [ctx, cancel] = HostContext().WithCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  auto r = RunQuery(*c, R"({"queryType":"root"})", ctx);
  canceller.join();
  EXPECT_EQ(ErrorText(r), "error evaluating JSONata expression\nevaluation stopped: context canceled");
}

}  // namespace
}  // namespace pluginclient::testing
