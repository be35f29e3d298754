// The queries of one request wait on their upstreams together, a bounded
// number at once, and a request near its deadline answers what it has.
#include <gtest/gtest.h>

#include "pluginclient/connector_test_util.h"
#include "support/counting_server_fixture.h"

namespace pluginclient::testing {
namespace {

std::string pathQuery(const std::string& path) { return R"({"queryType":"path","params":{"p":")" + path + R"("}})"; }

class SideBySideTest : public support::CountingServerTest {};

TEST_F(SideBySideTest, QueriesOfOneRequestRunTogetherAtMostEightAtOnce) {
  auto c = Build(TestSpec(server_->URL()), "{}");
  ASSERT_TRUE(c);
  std::vector<std::pair<std::string, std::string>> queries;
  for (int i = 0; i < 12; ++i) queries.emplace_back("Q" + std::to_string(i), pathQuery("/delay/400/q" + std::to_string(i)));
  auto resp = c->QueryData(HostContext(), Request(queries));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  ASSERT_EQ((*resp)->Responses.size(), 12u);
  for (auto& [ref, r] : (*resp)->Responses) {
    EXPECT_EQ(ErrorText(r), "") << ref;
    // Each answer stays under its own refId.
    EXPECT_EQ(Cell(r, "Host").empty(), false) << ref;
  }
  for (int i = 0; i < 12; ++i) EXPECT_EQ(server_->Count("/delay/400/q" + std::to_string(i)), 1) << i;
  int peak = server_->Peak();
  EXPECT_GE(peak, 2);
  EXPECT_LE(peak, 8);
}

TEST_F(SideBySideTest, ARequestAtItsDeadlineReturnsWhatWasAnswered) {
  auto c = Build(TestSpec(server_->URL()), "{}");
  ASSERT_TRUE(c);
  auto deadline = base::Context::Clock::now() + std::chrono::seconds(3);
  auto [ctx, cancel] = HostContext().WithDeadline(deadline);
  auto resp = c->QueryData(ctx, Request({{"A", pathQuery("/delay/100/a")},
                                         {"B", pathQuery("/delay/20000/b")},
                                         {"C", pathQuery("/delay/100/c")}}));
  // Answered before the caller gives up on the call, so the host gets the
  // answered queries instead of a failed call.
  EXPECT_LT(base::Context::Clock::now(), deadline);
  cancel();
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  auto& r = (*resp)->Responses;
  EXPECT_EQ(ErrorText(r["A"]), "");
  EXPECT_EQ(ErrorText(r["C"]), "");
  EXPECT_NE(ErrorText(r["B"]).find("deadline"), std::string::npos) << ErrorText(r["B"]);
}

}  // namespace
}  // namespace pluginclient::testing
