// Cursor paging through Client::QueryData and the options route against
// real servers: a container registry's catalog (the cursor is the last
// name seen, sent in the URL query as `last`) and etcd's range reads (the
// next start key, sent in the JSON body as `key`).
#include <gtest/gtest.h>

#include <cstdlib>

#include "pluginclient/connector_test_util.h"
#include "sdk/pluginspec/pluginclient/routes.h"
#include "support/etcd_server.h"
#include "support/missing_peer.h"
#include "support/registry.h"

namespace pluginclient {
namespace {

using testing::Build;
using testing::ErrorText;
using testing::RunQuery;

// The spec has to contain the BASE placeholder: if find gives npos, replace throws
// std::out_of_range. Only the first occurrence is replaced, in a by-value copy, so the shared spec
// text stays reusable.
std::string withBase(std::string spec, const std::string& base) {
  spec.replace(spec.find("BASE"), 4, base);
  return spec;
}

// The texts of a frame's column.
std::vector<std::string> column(const backend::DataResponse& r, const std::string& name) {
  std::vector<std::string> out;
  // With no frame, a null frame or no such column the result is an empty list, so a caller's
  // comparison fails with a readable difference and nothing null is dereferenced.
  if (r.Frames.empty() || !r.Frames[0]) return out;
  auto [f, at] = r.Frames[0]->FieldByName(name);
  if (f)
    for (size_t i = 0; i < f->Len(); ++i) out.push_back(data::ValueToString(f->At(i)));
  return out;
}

// The default n of 2 splits the five seeded repositories over several pages. The cursor selector
// takes the last name of a reply, which the next request sends as `last`. The query firstFour
// differs only in its page limit: 2 pages of 2 names give 4. The parameter of pick gets its
// choices by running the query repositories, which is how the options route comes to page as well.
const char* kRegistrySpec = R"spec({
  "name": "Registry", "services": ["registry"],
  "$defs": {
    "services": {"registry": {"name": "Registry", "type": "rest", "servers": ["s"],
                              "queries": ["repositories", "firstFour", "pick"]}},
    "servers": {"s": {"name": "S", "url": "BASE", "authMethods": ["none"]}},
    "authMethods": {"none": {"type": "none"}},
    "queries": {
      "repositories": {"path": "/v2/_catalog", "params": [{"key": "n", "type": "number", "in": "query", "default": 2}],
                       "parsingOptions": {"rootSelector": "repositories.{\"name\": $}",
                                          "responseHeaders": ["Docker-Distribution-Api-Version"]},
                       "pagination": {"strategy": "cursor", "cursorSelector": "repositories[-1]", "cursorParam": "last"}},
      "firstFour": {"path": "/v2/_catalog", "params": [{"key": "n", "type": "number", "in": "query", "default": 2}],
                    "parsingOptions": {"rootSelector": "repositories.{\"name\": $}"},
                    "pagination": {"strategy": "cursor", "cursorSelector": "repositories[-1]", "cursorParam": "last",
                                   "maxPages": 2}},
      "pick": {"path": "/v2/_catalog", "params": [{"key": "repository", "in": "query",
                                                   "fetchOptions": {"query": "repositories", "valueField": "name"}}]}
    }
  }
})spec";

// One registry serves the whole suite, while each test builds its own client. The statics are raw
// pointers that SetUpTestSuite fills and TearDownTestSuite frees, so SetUp may only run between
// the two.
class RegistryCursorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    registry_ = new std::optional<support::RegistryServer>(support::RegistryServer::Start(
        {"alpha:1", "beta:1", "team/gamma:1", "delta:1", "epsilon:1"}, &why));
    // The reason is stored only when the start failed, so why_ stays null after a good start.
    // SetUp therefore reads it only in its failure branch, and deleting it in the teardown is
    // harmless either way.
    if (!*registry_) why_ = new std::string(why);
  }
  static void TearDownTestSuite() {
    delete registry_;
    delete why_;
    registry_ = nullptr;
    why_ = nullptr;
  }
  void SetUp() override {
    // This branch has to leave SetUp when there is no registry, because the next line dereferences
    // the optional.
    if (!*registry_) PLUMA_SKIP_WITHOUT_PEER() << *why_;
    client_ = Build(withBase(kRegistrySpec, (*registry_)->URL()), "{}");
    ASSERT_TRUE(client_);
  }
  static std::optional<support::RegistryServer>* registry_;
  static std::string* why_;
  ClientPtr client_;
};
std::optional<support::RegistryServer>* RegistryCursorTest::registry_ = nullptr;
std::string* RegistryCursorTest::why_ = nullptr;

TEST_F(RegistryCursorTest, TheLastNameOfAPageNamesTheNext) {
  // Two names a page; the page after the last name is empty and ends it.
  struct {
    const char* query;
    // The names come back in the registry's lexical order, not in seeding order, and without their
    // tags. For the query repositories the pages are alpha and beta, delta and epsilon, then
    // team/gamma alone.
    std::vector<std::string> names;
  } cases[] = {
      {"repositories", {"alpha", "beta", "delta", "epsilon", "team/gamma"}},
      {"firstFour", {"alpha", "beta", "delta", "epsilon"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = RunQuery(*client_, std::string(R"({"queryType":")") + c.query + R"("})");
    ASSERT_FALSE(r.Error) << ErrorText(r);
    // However many pages were fetched, their rows are joined in a single frame.
    ASSERT_EQ(r.Frames.size(), 1u);
    EXPECT_EQ(column(r, "name"), c.names);
  }
  auto r = RunQuery(*client_, R"({"queryType":"repositories"})");
  ASSERT_TRUE(r.Frames.at(0)->Meta);
  // Headers listed under responseHeaders in the spec are found in the frame's custom metadata, in
  // an object named "headers". find may give null, so each pointer is asserted before it is used.
  const json::Value* headers = r.Frames[0]->Meta->Custom.find("headers");
  ASSERT_TRUE(headers && headers->isObject());
  const json::Value* version = headers->find("Docker-Distribution-Api-Version");
  ASSERT_TRUE(version && version->isString());
  EXPECT_EQ(version->asString(), "registry/2.0");
}

TEST_F(RegistryCursorTest, TheOptionsRouteServesOnePageWithTheNextCursor) {
  // Posts a body to the options route and returns the whole response text. The link is written
  // only if a response carries a Link header, otherwise the caller's string keeps its old value.
  auto options = [&](const std::string& body, std::string* link) {
    backend::CallResourceRequest req;
    req.Method = "POST";
    // The path segments after /options are the service, the query and the parameter key, as named
    // in kRegistrySpec.
    req.Path = req.URL = "/options/registry/pick/repository";
    req.Body = body;
    std::string out;
    backend::CallResourceResponseSenderFunc sender([&](const backend::CallResourceResponse& resp) {
      auto it = resp.Headers.find("Link");
      if (it != resp.Headers.end() && !it->second.empty()) *link = it->second.front();
      // Bodies are appended because the sender may be called more than once for one request. The
      // empty error tells the caller to go on.
      out += resp.Body;
      return base::Error();
    });
    auto err = CallResource(*client_, base::Context::Background(), &req, &sender);
    EXPECT_FALSE(err) << err.Message();
    return out;
  };
  std::string link;
  EXPECT_EQ(options(R"({"params":{}})", &link),
            R"([{"label":"alpha","value":"alpha"},{"label":"beta","value":"beta"}])");
  EXPECT_EQ(link, R"(<?cursor=beta>; rel="next")");
  // Cleared so that a missing header in the second call shows up as an empty string, not as the
  // link of the first call.
  link.clear();
  // Only one name sorts after epsilon, so this page is shorter than the limit of 2. It still has a
  // last name and so still offers a next cursor, whose slash is percent-encoded in the link.
  EXPECT_EQ(options(R"({"params":{},"cursor":"epsilon"})", &link), R"([{"label":"team/gamma","value":"team/gamma"}])");
  EXPECT_EQ(link, R"(<?cursor=team%2Fgamma>; rel="next")");
}

// etcd's JSON interface carries keys and values in base64, hence the decoding in the selectors.
// The cursor of keys is the last key plus a NUL character, the smallest key that sorts after it:
// after app/b the next page starts just behind it and its first key is app/c. When `more` is false
// or absent the selector yields nothing and paging ends. The raw string needs its own delimiter
// because the text contains a parenthesis followed by a quote.
const char* kEtcdSpec = R"spec({
  "name": "Keys", "services": ["etcd"],
  "$defs": {
    "services": {"etcd": {"name": "etcd", "type": "rest", "servers": ["s"], "queries": ["keys", "stuck"]}},
    "servers": {"s": {"name": "S", "url": "BASE", "authMethods": ["none"]}},
    "authMethods": {"none": {"type": "none"}},
    "queries": {
      "keys": {"method": "POST", "path": "/v3/kv/range",
               "params": [{"key": "key", "in": "body", "default": "YXBwLw=="},
                          {"key": "range_end", "in": "body", "default": "YXBwMA=="},
                          {"key": "limit", "type": "number", "in": "body", "default": 2}],
               "parsingOptions": {"rootSelector": "kvs.{\"key\": $base64decode(key), \"value\": $base64decode(value)}"},
               "pagination": {"strategy": "cursor", "cursorParam": "key",
                              "cursorSelector": "more ? $base64encode($base64decode(kvs[-1].key) & \"\\u0000\")"}},
      "stuck": {"method": "POST", "path": "/v3/kv/range",
                "params": [{"key": "key", "in": "body", "default": "YXBwLw=="},
                           {"key": "range_end", "in": "body", "default": "YXBwMA=="},
                           {"key": "limit", "type": "number", "in": "body", "default": 2}],
                "parsingOptions": {"rootSelector": "kvs"},
                "pagination": {"strategy": "cursor", "cursorParam": "key", "cursorSelector": "kvs[0].key"}}
    }
  }
})spec";

TEST(EtcdCursorTest, TheNextStartKeyGoesInTheBody) {
  std::string why;
  auto etcd = support::EtcdServer::Start(
      {{"app/a", "1"}, {"app/b", "2"}, {"app/c", "3"}, {"app/d", "4"}, {"app/e", "5"}, {"other/x", "6"}}, &why);
  if (!etcd) PLUMA_SKIP_WITHOUT_PEER() << why;
  auto client = Build(withBase(kEtcdSpec, etcd->URL()), "{}");
  ASSERT_TRUE(client);

  auto r = RunQuery(*client, R"({"queryType":"keys"})");
  ASSERT_FALSE(r.Error) << ErrorText(r);
  ASSERT_EQ(r.Frames.size(), 1u);
  // A start key that included the last key again would show here as a repeated name. The key
  // other/x lies outside the requested range and must not appear.
  EXPECT_EQ(column(r, "key"), (std::vector<std::string>{"app/a", "app/b", "app/c", "app/d", "app/e"}));
  EXPECT_EQ(column(r, "value"), (std::vector<std::string>{"1", "2", "3", "4", "5"}));

  // A selector that gives the first key of a page starts the next page
  // where this one started.
  auto stuck = RunQuery(*client, R"({"queryType":"stuck"})");
  // The first reply starts with app/a, which becomes the cursor. The second request starts at
  // app/a, so its reply yields the same cursor again, and the query ends in an error instead of
  // repeating forever.
  EXPECT_EQ(ErrorText(stuck), R"(pagination of query stuck loops: the cursor "YXBwL2E=" comes back)");

  // The size cap counts the pages together.
  ::setenv("PLUMA_MAX_RESPONSE_BYTES", "700", 1);
  // The client was built before the variable was set, so this passes only if the cap is looked up
  // when the query runs.
  auto capped = RunQuery(*client, R"({"queryType":"keys"})");
  ::unsetenv("PLUMA_MAX_RESPONSE_BYTES");
  // The same query succeeded above without the variable, and the message has to quote its 700
  // bytes. The variable is process-wide and already unset here, so a failed check cannot leave the
  // cap to later tests.
  EXPECT_NE(ErrorText(capped).find("larger than the response size cap of 700 bytes"), std::string::npos)
      << ErrorText(capped);
}

}  // namespace
}  // namespace pluginclient
