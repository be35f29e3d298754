/*
 * Drives Router with requests built in memory and checks which handler ran, what path parameters
 * it received and what is answered when none fits. The fixture registers five routes before each
 * test, and their handlers note a tag in hits and the parameters in params. A non-empty hits
 * therefore shows that a route matched, and the refusal tests require it to stay empty. Both
 * fields keep their contents between serve calls of one test, while the recorded response is new
 * for each call.
 */
#include "sdk/pluginspec/pluginclient/router.h"

#include <gtest/gtest.h>

#include "pluginclient/paging/recording_writer.h"

namespace pluginclient {
namespace {

using pagingtest::RecordingWriter;
using pagingtest::request;

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto named = [this](std::string tag) {
      // The tag is captured by value, since the handler outlives the call to named that made it.
      return [this, tag](httpadapter::ResponseWriter& w, const httpadapter::Request&, const RouteParams& p) {
        hits.push_back(tag);
        params = p;
        w.WriteHeader(200);
      };
    };
    router.Handle("GET", "/ping", named("ping"));
    router.Handle("GET", "/spec/query", named("specQuery"));
    router.Handle("GET", "/spec/query/{query_id}", named("queryDef"));
    router.Handle("POST", "/options/{service_id}/{query_id}/{param_key}", named("options"));
    router.Handle("PUT", "/ping", named("putPing"));
  }

  RecordingWriter serve(const std::string& method, const std::string& path) {
    RecordingWriter w;
    router.ServeHTTP(w, request(method, path));
    return w;
  }

  Router router;
  std::vector<std::string> hits;
  RouteParams params;
};

TEST_F(RouterTest, MatchesMethodAndPathExactly) {
  EXPECT_EQ(serve("GET", "/ping").code, 200);
  EXPECT_EQ(serve("PUT", "/ping").code, 200);
  EXPECT_EQ(hits, (std::vector<std::string>{"ping", "putPing"}));
}

TEST_F(RouterTest, NamedSegmentsAreDecoded) {
  // The path is split before it is decoded: q%2F1 stays one segment and becomes q/1. Decoding
  // first would give five segments and miss this four-segment route.
  serve("POST", "/options/svc/q%2F1/the%20key");
  ASSERT_EQ(hits, std::vector<std::string>{"options"});
  EXPECT_EQ(params, (RouteParams{{"service_id", "svc"}, {"query_id", "q/1"}, {"param_key", "the key"}}));
  serve("GET", "/spec/query/%zz");
  EXPECT_EQ(params.at("query_id"), "%zz") << "a malformed escape is kept as written";
}

TEST_F(RouterTest, HeadIsServedLikeGet) {
  auto w = serve("HEAD", "/spec/query/abc");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(hits, std::vector<std::string>{"queryDef"});
}

TEST_F(RouterTest, UnknownPathsAnswer404) {
  // Matching is literal: a trailing or doubled slash, another letter case or an empty {query_id}
  // segment finds no route.
  for (const char* path : {"/nope", "/ping/", "/spec/query/", "/spec/query/a/b", "", "/options/a/b",
                           "//ping", "/PING"}) {
    auto w = serve("GET", path);
    EXPECT_EQ(w.code, 404) << path;
    EXPECT_EQ(w.body, "404 page not found\n");
    EXPECT_EQ(w.headerValue("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headerValue("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_TRUE(hits.empty());
}

TEST_F(RouterTest, KnownPathOtherMethodAnswers405WithAllow) {
  struct Case {
    std::string method, path, allow;
  };
  // Allow is sorted and gains HEAD wherever GET is registered. Method names are case-sensitive, so
  // "get" is refused on a path that knows GET.
  for (const auto& c : std::vector<Case>{{"POST", "/spec/query", "GET, HEAD"},
                                         {"DELETE", "/ping", "GET, HEAD, PUT"},
                                         {"GET", "/options/a/b/c", "POST"},
                                         {"get", "/ping", "GET, HEAD, PUT"}}) {
    auto w = serve(c.method, c.path);
    EXPECT_EQ(w.code, 405) << c.method << " " << c.path;
    EXPECT_EQ(w.headerValue("Allow"), c.allow);
    EXPECT_EQ(w.body, "Method Not Allowed\n");
  }
  EXPECT_TRUE(hits.empty());
}

}  // namespace
}  // namespace pluginclient
