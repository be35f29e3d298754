// Paging through a real paginated API on 127.0.0.1 with the real client.
#include <gtest/gtest.h>

#include <cstdlib>

#include "json/parse.h"
#include "pluginclient/paging/paging_peer_util.h"
#include "support/paged_api.h"

namespace pluginclient {
namespace {

// The peer is started once and shared by the whole suite, while its state is reset and a new
// client is built before each test. The exact request counts below depend on that reset, since
// they must cover one test's traffic only.
class PagingPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    // A failed start is only printed here. The optional then stays empty and the assertion in
    // SetUp fails each test before it touches the peer.
    api_ = new std::optional<support::PagedAPI>(support::PagedAPI::Start(&why));
    if (!*api_) std::cerr << why << "\n";
  }
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(*api_) << "the paged API peer did not start";
    (*api_)->Reset();
    client_ = pagingtest::BuildClient(pagingtest::PagedSpec((*api_)->URL()));
    ASSERT_TRUE(client_);
  }
  // Reads the peer's own count for a path, so the tests see real traffic rather than what the
  // client reports. A path that was not requested has no entry and gives 0, and so do stats that
  // do not parse.
  double requests(const std::string& path) {
    auto stats = json::Parse((*api_)->Stats());
    if (!stats.ok() || !stats->find(path)) return 0;
    return stats->find(path)->asNumber();
  }

  static std::optional<support::PagedAPI>* api_;
  ClientPtr client_;
};
std::optional<support::PagedAPI>* PagingPeerTest::api_ = nullptr;

// Reads the first frame only, which is where merged pages end up. No frame or no "id" field gives
// an empty list; a null id must not occur, because each value is dereferenced.
std::vector<double> ids(const backend::DataResponse& r) {
  std::vector<double> out;
  if (r.Frames.empty()) return out;
  auto [f, idx] = r.Frames[0]->FieldByName("id");
  if (!f) return out;
  for (size_t i = 0; i < f->Len(); ++i) out.push_back(*f->FloatAt(i));
  return out;
}

TEST_F(PagingPeerTest, OffsetPagesUntilTheTotal) {
  // With a page size of 2 and a total of 5 the offsets are 0, 2 and 4, hence three requests, the
  // last one bringing a single row.
  auto r = pagingtest::RunPaged(*client_, "items", {{"total", 5}});
  ASSERT_FALSE(r.Error) << r.Error.Message();
  EXPECT_EQ(int(r.Status), 200);
  EXPECT_EQ(ids(r), (std::vector<double>{0, 1, 2, 3, 4}));
  EXPECT_EQ(requests("/items"), 3);
  ASSERT_TRUE(r.Frames[0]->Meta);
  EXPECT_EQ(r.Frames[0]->Meta->ExecutedQueryString, (*api_)->URL() + "/items?limit=2&offset=0&total=5")
      << "the merged frame keeps its first page's URL";
}

TEST_F(PagingPeerTest, TextTotalAndExactMultipleStopWithoutAnEmptyPage) {
  auto r = pagingtest::RunPaged(*client_, "items", {{"total", 4}, {"texttotal", "1"}});
  ASSERT_FALSE(r.Error) << r.Error.Message();
  EXPECT_EQ(ids(r).size(), 4u);
  // Offsets 0 and 2 already cover the total of 4. If only a short page ended the paging, the full
  // second page would cause a third request.
  EXPECT_EQ(requests("/items"), 2);
}

TEST_F(PagingPeerTest, ResponseSizeCapCountsEveryPage) {
  // Each page is well below the cap; the ten pages of a query are not.
  auto one = pagingtest::RunPaged(*client_, "items", {{"total", 2}});
  ASSERT_FALSE(one.Error) << one.Error.Message();
  ::setenv("PLUMA_MAX_RESPONSE_BYTES", "300", 1);
  // The cap is in the environment for this run only and is removed before the checks, so later
  // tests in the same process do not inherit it.
  auto r = pagingtest::RunPaged(*client_, "items", {{"total", 40}});
  ::unsetenv("PLUMA_MAX_RESPONSE_BYTES");
  EXPECT_EQ(r.Error ? r.Error.Message() : "",
            "error parsing query (items) response. error: response body larger than the response size cap of 300 "
            "bytes (set with PLUMA_MAX_RESPONSE_BYTES)");
  EXPECT_EQ(r.ErrorSource, "downstream");
  EXPECT_LT(requests("/items"), 1 + 10) << "the first query, then fewer than ten pages";
}

TEST_F(PagingPeerTest, LinkHeaderFollowsRelativeNextLinks) {
  auto r = pagingtest::RunPaged(*client_, "linked", {{"pages", 3}});
  ASSERT_FALSE(r.Error) << r.Error.Message();
  EXPECT_EQ(ids(r), (std::vector<double>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(requests("/linked"), 3);
}

// The next link uses the name localhost with the peer's own port, while the base URL uses
// 127.0.0.1. Both reach the same server, so the refusal rests on the host text, and the zero count
// for /linked shows that the link was not fetched.
TEST_F(PagingPeerTest, CrossHostLinkIsRefused) {
  auto r = pagingtest::RunPaged(*client_, "cross");
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error.Message(), "refusing to follow cross-host pagination cursor for query cross");
  EXPECT_EQ(r.ErrorSource, "downstream");
  EXPECT_EQ(r.Frames.at(0)->Meta->ExecutedQueryString,
            "http://localhost:" + std::to_string((*api_)->port()) + "/linked?page=2");
  EXPECT_EQ(requests("/linked"), 0);
}

TEST_F(PagingPeerTest, PageLimitEndsASelfReferringLink) {
  // Reaching maxPages is not an error: the four pages fetched so far, one id each, are returned as
  // a normal result.
  auto r = pagingtest::RunPaged(*client_, "loop");
  ASSERT_FALSE(r.Error) << r.Error.Message();
  EXPECT_EQ(ids(r).size(), 4u);
  EXPECT_EQ(requests("/loop"), 4);
}

TEST_F(PagingPeerTest, QueryPageHandsOutTheCursor) {
  const auto& sc = *client_->Services.at("api");
  Query q;
  q.QueryType = "items";
  q.ServiceId = "api";
  q.Params = {{"total", 3}};
  backend::QueryDataRequest req;
  auto ctx = base::Context::Background();
  const QueryCall call{sc, req, *client_->Customizations};
  // An empty cursor asks for the first page. The cursor handed back is the next offset as text: 0
  // plus the page size of 2.
  auto [first, cursor] = QueryPage(ctx, call, q, "");
  ASSERT_FALSE(first.Error) << first.Error.Message();
  EXPECT_EQ(ids(first), (std::vector<double>{0, 1}));
  EXPECT_EQ(cursor, "2");
  // Offset 2 yields the last of the three rows, and the empty cursor then says that nothing
  // follows.
  auto [second, last] = QueryPage(ctx, call, q, cursor);
  EXPECT_EQ(ids(second), (std::vector<double>{2}));
  EXPECT_EQ(last, "");
  q.QueryType = "nope";
  auto [failed, none] = QueryPage(ctx, call, q, "");
  // A failure also comes with an empty cursor, so a caller has to look at Error before taking an
  // empty cursor as the end of the data.
  EXPECT_EQ(failed.Error.Message(), "query definition not found\ndefinition not found for query nope");
  EXPECT_EQ(none, "");
}

}  // namespace
}  // namespace pluginclient
