// Every editor route through CallResource, with the real client over the
// local paginated API.
#include "sdk/pluginspec/pluginclient/routes.h"

#include <gtest/gtest.h>

#include "pluginclient/paging/paging_peer_util.h"
#include "support/paged_api.h"
#include "support/peers.h"

namespace pluginclient {
namespace {

struct Answer {
  int status = 0;
  backend::HTTPHeader headers;
  std::string body;
  // Counts the sender's calls, so a test can require that an answer came in one piece.
  int messages = 0;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() || it->second.empty() ? std::string() : it->second.front();
  }
};

// Runs one request through CallResource and gathers what the sender receives into an Answer. Path
// and URL get the same text, so a query string would end up in both.
Answer call(const Client& c, const std::string& method, const std::string& path, const std::string& body = "") {
  backend::CallResourceRequest req;
  req.Method = method;
  req.Path = path;
  req.URL = path;
  req.Body = body;
  Answer a;
  backend::CallResourceResponseSenderFunc sender([&](const backend::CallResourceResponse& r) {
    // Status and headers come from the first message; later messages add to the body alone.
    if (a.messages++ == 0) {
      a.status = r.Status;
      a.headers = r.Headers;
    }
    a.body += r.Body;
    return base::Error();
  });
  auto err = CallResource(c, base::Context::Background(), &req, &sender);
  // Refusals such as 404 or 500 travel as a response status, so no error is expected from
  // CallResource even in the tests that provoke them.
  EXPECT_FALSE(err) << err.Message();
  return a;
}

class RoutesTest : public ::testing::Test {
 protected:
  // The API peer is started once and shared by the tests of this suite. Start gives an empty
  // optional on failure, with the reason in why, and the pointer itself is still set, so SetUp can
  // test it.
  static void SetUpTestSuite() {
    std::string why;
    api_ = new std::optional<support::PagedAPI>(support::PagedAPI::Start(&why));
    if (!*api_) std::cerr << why << "\n";
  }
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
  }
  void SetUp() override {
    // Stops the test before the empty optional is dereferenced for its URL on the next line.
    ASSERT_TRUE(*api_) << "the paged API peer did not start";
    // The client is built anew for each test, and its spec contains the peer's URL, so the peer
    // has to be running first.
    client_ = pagingtest::BuildClient(pagingtest::PagedSpec((*api_)->URL()));
    ASSERT_TRUE(client_);
  }
  static std::optional<support::PagedAPI>* api_;
  ClientPtr client_;
};
std::optional<support::PagedAPI>* RoutesTest::api_ = nullptr;

TEST_F(RoutesTest, PingAndTheUnimplementedSpecRoute) {
  // The path has no leading slash here and still reaches the /ping route.
  auto ping = call(*client_, "GET", "ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, R"({"message":"pong from Paged"})");
  EXPECT_EQ(ping.messages, 1);
  // The route is registered, so GET answers 501 with an empty body, while POST below gets 405 and
  // an unknown path gets 404.
  auto spec = call(*client_, "GET", "/spec");
  EXPECT_EQ(spec.status, 501);
  EXPECT_EQ(spec.body, "");
  auto post = call(*client_, "POST", "/spec");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("Allow"), "GET, HEAD");
  auto head = call(*client_, "HEAD", "/ping");
  EXPECT_EQ(head.status, 200);
  auto missing = call(*client_, "GET", "/nothing/here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
}

TEST_F(RoutesTest, QueryDefinitionRoute) {
  auto known = call(*client_, "GET", "/spec/query/loop");
  EXPECT_EQ(known.status, 200);
  EXPECT_EQ(known.body,
            R"({"path":"/loop","params":null,"parsingOptions":{"rootSelector":"$.items"},)"
            R"("pagination":{"strategy":"link_header","maxPages":4}})");
  // An unknown query name is not a 404: the answer is 200 with an empty definition, which has no
  // path and null params.
  auto unknown = call(*client_, "GET", "/spec/query/nope");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, R"({"params":null,"parsingOptions":{}})");
}

TEST_F(RoutesTest, OptionsPageByPageWithLinkCursor) {
  // The three items come in pages of two. The first page holds items 0 and 1 and announces cursor
  // 2 in its Link header; sending that cursor back gives item 2 and no further Link. The link
  // holds a query string alone, so the caller keeps its own path.
  auto first = call(*client_, "POST", "/options/api/lookup/item", R"({"params":{}})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"([{"label":"item 0","value":0},{"label":1,"value":1}])")
      << "a null label falls back to the value; the missing description field is left out";
  EXPECT_EQ(first.header("Link"), R"(<?cursor=2>; rel="next")");
  auto second = call(*client_, "POST", "/options/api/lookup/item", R"({"params":null,"cursor":"2"})");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.body, R"([{"label":"item 2","value":2}])");
  EXPECT_EQ(second.header("Link"), "");
  // Parameters of the body win over constant ones.
  auto more = call(*client_, "POST", "/options/api/lookup/item", R"({"params":{"total":1}})");
  // With total at 1 the list ends after item 0, so one page holds it and no Link is sent.
  EXPECT_EQ(more.body, R"([{"label":"item 0","value":0}])");
  EXPECT_EQ(more.header("Link"), "");
}

TEST_F(RoutesTest, OptionsFailuresArePlainText500) {
  struct Case {
    std::string path, body, message;
  };
  // Each row spoils one part of a request: the body, the service, the query, the parameter or the
  // cursor. An empty body and a blank one give the same message. In the last row the path names
  // lookup but the message names items, because the options of this parameter are fetched by
  // running that other query.
  const std::vector<Case> cases = {
      {"/options/api/lookup/item", "", "error while parsing request body: unexpected end of JSON input"},
      {"/options/api/lookup/item", "   ", "error while parsing request body: unexpected end of JSON input"},
      {"/options/zzz/lookup/item", "{}", "service client not found for service id `zzz`"},
      {"/options/api/zzz/item", "{}", "definition not found for query `zzz`"},
      {"/options/api/lookup/zzz", "{}", "fetch options definition not found for param `zzz`"},
      {"/options/api/items/total", "{}", "fetch options definition not found for param `total`"},
      {"/options/api/lookup/bad", "{}", "no value field found in the fetch options response for param `bad`"},
      {"/options/api/lookup/item", R"({"cursor":"abc"})",
       R"(invalid pagination cursor "abc" for query items: parsing "abc": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto a = call(*client_, "POST", c.path, c.body);
    EXPECT_EQ(a.status, 500) << c.path << " " << c.body;
    // The error text is sent with a line break after it, hence the added newline.
    EXPECT_EQ(a.body, c.message + "\n");
    EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
  }
  // These bodies fail while being decoded, so the messages share one prefix and differ in the
  // detail. Values are not converted: the number 5 is refused as a cursor although "5" would be
  // text. A wrong top-level type is reported under the field name (root).
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"not json", "invalid character 'n' looking for beginning of value at offset 0"},
      {"{\"params\":{", "unexpected end of JSON input"},
      {"[1]", "cannot read array into field \"(root)\" of type optionsRequest"},
      {R"({"params":"x"})", "cannot read string into field \"params\" of type map"},
      {R"({"cursor":5})", "cannot read number into field \"cursor\" of type string"}};
  for (const auto& [body, detail] : bodies) {
    auto a = call(*client_, "POST", "/options/api/lookup/item", body);
    EXPECT_EQ(a.status, 500) << body;
    EXPECT_EQ(a.body, "error while parsing request body: " + detail + "\n");
  }
}

// The editor views of the spec this build embeds.
class EmbeddedSpecRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The spec is read from the source tree when the test runs, so that directory must be present.
    // No API peer is started, as these tests ask for nothing beyond ping and the editor views.
    client_ = pagingtest::BuildClient(support::ReadFile(support::SourceDir() + "/src/pkg/spec.json"));
    ASSERT_TRUE(client_);
  }
  ClientPtr client_;
};

TEST_F(EmbeddedSpecRoutesTest, Ping) { EXPECT_EQ(call(*client_, "GET", "/ping").body, R"({"message":"pong from Pluma"})"); }

TEST_F(EmbeddedSpecRoutesTest, QueryEditorView) {
  auto a = call(*client_, "GET", "/spec/query");
  ASSERT_EQ(a.status, 200);
  // Both queries, get and postman_get, are expected to have this same definition, so the text is
  // written once and used twice below.
  const std::string query = R"({"name":"GET","path":"/get","method":"GET","params":[],"parsingOptions":{}})";
  // Searching backwards from position 0 can match at the start alone, which makes this a prefix
  // test.
  EXPECT_EQ(a.body.rfind(R"({"services":["httpbin","postman_echo"],"$defs":{"variables":null,"services":{)", 0), 0u)
      << a.body;
  // The query view holds the queries but sends servers and authMethods as null. The config view
  // tested below does the reverse: it fills those two and leaves queries empty.
  EXPECT_NE(a.body.find(R"("servers":null,"authMethods":null,"queries":{"get":)" + query + R"(,"postman_get":)" +
                        query + "}}}"),
            std::string::npos)
      << a.body;
  // The query definitions are shown with empty parsingOptions, so no selector may appear anywhere
  // in this view.
  EXPECT_EQ(a.body.find("rootSelector"), std::string::npos);
}

TEST_F(EmbeddedSpecRoutesTest, ConfigEditorView) {
  auto a = call(*client_, "GET", "/spec/config");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body.rfind(R"({"name":"Pluma","description":"Pluma data source plugin for vantora")", 0), 0u) << a.body;
  EXPECT_NE(a.body.find(R"("authMethods":{"none":{"name":"","type":"none",)"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find(R"("servers":{"httpbin":{"name":"HTTPBin Rest API")"), std::string::npos) << a.body;
  // The number 14 is the length of the expected ending, so the two must be changed together.
  EXPECT_EQ(a.body.substr(a.body.size() - 14), R"("queries":{}}})");
}

}  // namespace
}  // namespace pluginclient
