// Requests shaped as the spec writes them, against real servers: request
// headers (the spec's, header parameters, the defaults, the auth method's
// winning), every method a spec may name against a REST store that keeps
// what is written, and API keys in the query string against a database
// that takes its credentials there.
#include <gtest/gtest.h>

#include "pluginclient/connector_test_util.h"
#include "sdk/pluginspec/pluginclient/query_path.h"
#include "support/influxdb.h"
#include "support/json_server.h"
#include "support/missing_peer.h"
#include "support/peers.h"

namespace pluginclient::testing {
namespace {

// One service "svc" on BASE with the auth methods "none", "keys" (a header
// key), "qkeys" (user and password in the query string, u= and p=) and
// "token" (api_key= in the query string).
std::string shapeSpec(const std::string& base, const std::string& queries, const std::string& queryIds) {
  std::string s = R"({
  "name": "Shapes", "services": ["svc"],
  "$defs": {
    "services": {"svc": {"name": "Svc", "type": "rest", "servers": ["s"], "queries": [IDS]}},
    "servers": {"s": {"name": "S", "url": "BASE", "authMethods": ["none", "keys", "qkeys", "token"]}},
    "authMethods": {
      "none": {"type": "none"},
      "keys": {"type": "api_keys", "keys": [{"key": "X-Api-Key"}]},
      "qkeys": {"type": "api_keys", "keys": [{"key": "u", "in": "query"}, {"key": "p", "in": "query"}]},
      "token": {"type": "api_keys", "keys": [{"key": "api_key", "in": "query"}]}
    },
    "variables": {"region": {"name": "Region", "default": "us"}},
    "queries": {QUERIES}
  }
})";
  s.replace(s.find("IDS"), 3, queryIds);
  s.replace(s.find("BASE"), 4, base);
  s.replace(s.find("QUERIES"), 7, queries);
  return s;
}

TEST(RequestShape, HeadersAsTheServerReceivesThem) {
  std::string why;
  auto echo = support::HttpbinServer::Start(&why);
  if (!echo) PLUMA_SKIP_WITHOUT_PEER() << why;
  const std::string queries = R"(
    "plain": {"path": "/anything", "parsingOptions": {"rootSelector": "$.headers"}},
    "shaped": {"path": "/anything", "parsingOptions": {"rootSelector": "$.headers"},
               "headers": {"X-Region": "${region}", "X-Item": "item-{id}", "X-Api-Key": "from-spec",
                           "accept": "text/plain"},
               "params": [{"key": "id", "in": "query"}, {"key": "X-Mode", "in": "header", "default": "fast"},
                          {"key": "X-Tags", "in": "header", "type": "array"},
                          {"key": "X-Filter", "in": "header", "type": "object"}]},
    "typed": {"method": "PATCH", "path": "/anything", "parsingOptions": {"rootSelector": "$.headers"},
              "headers": {"Content-Type": "application/merge-patch+json"}})";
  struct Case {
    std::string settings, query;
    std::map<std::string, std::string> cells;  // header -> as the echoed frame shows it
  };
  const std::vector<Case> cases = {
      // The defaults: JSON is asked for, a body says it is JSON.
      {"{}", R"({"queryType":"plain"})", {{"Accept", "application/json"}, {"Content-Type", "<missing>"}}},
      {"{}", R"({"queryType":"typed"})", {{"Accept", "application/json"}, {"Content-Type", "application/merge-patch+json"}}},
      // Values with variables, parameters and header parameters; the spec's Accept wins.
      {R"({"variables":{"region":"eu"}})", R"({"queryType":"shaped","params":{"id":"7","X-Tags":["a","","b"]}})",
       {{"X-Region", "eu"}, {"X-Item", "item-7"}, {"X-Mode", "fast"}, {"X-Tags", "a,b"}, {"X-Api-Key", "from-spec"},
        {"Accept", "text/plain"}}},
      {"{}", R"({"queryType":"shaped","params":{"X-Mode":"slow"}})",
       {{"X-Region", "us"}, {"X-Item", "item-{id}"}, {"X-Mode", "slow"}, {"X-Tags", "<missing>"}}},
      // The auth method's header is never the spec's.
      {R"({"services":{"svc":{"auth":{"id":"keys"}}}})", R"({"queryType":"shaped"})", {{"X-Api-Key", "xxxxx"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.settings + " " + tc.query);
    auto c = Build(shapeSpec(echo->URL(), queries, R"("plain", "shaped", "typed")"), tc.settings,
                   {{"svc.apiKey.X-Api-Key", "the-real-k3y"}});
    ASSERT_TRUE(c);
    auto r = RunQuery(*c, tc.query);
    ASSERT_EQ(ErrorText(r), "");
    for (const auto& [h, v] : tc.cells) EXPECT_EQ(Cell(r, h), v) << h;
  }
  // A value that would end the header line, or has no text form, is refused, not sent.
  auto c = Build(shapeSpec(echo->URL(), queries, R"("plain", "shaped", "typed")"), "{}");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"X-Mode":"a\r\nX-Injected: 1"})", "header \"X-Mode\" must not contain line breaks"},
      {R"({"X-Filter":{"a":1}})", "handling parameter \"X-Filter\" as object not supported yet"},
  };
  for (const auto& [params, message] : refused) {
    auto r = RunQuery(*c, R"({"queryType":"shaped","params":)" + params + "}");
    EXPECT_EQ(ErrorText(r), message) << params;
  }
}

// json-server reads a JSON body only when it is said to be JSON, and keeps
// what PUT, PATCH and POST write.
TEST(RequestShape, MethodsAsWritten) {
  std::string why;
  auto store = support::JsonServer::Start(R"({"notes": [{"id": 1, "title": "first", "done": false}]})", &why);
  if (!store) PLUMA_SKIP_WITHOUT_PEER() << why;
  const std::string queries = R"(
    "note": {"path": "/notes/{id}", "params": [{"key": "id", "in": "path"}]},
    "replace": {"method": "PUT", "path": "/notes/{id}",
                "params": [{"key": "id", "in": "path"}, {"key": "title", "in": "body"},
                           {"key": "done", "in": "body", "type": "boolean"}]},
    "mark": {"method": "patch", "path": "/notes/{id}",
             "params": [{"key": "id", "in": "path"}, {"key": "done", "in": "body", "type": "boolean"}]},
    "add": {"method": "POST", "path": "/notes", "params": [{"key": "title", "in": "body"}]},
    "addAsText": {"method": "POST", "path": "/notes", "params": [{"key": "title", "in": "body"}],
                  "headers": {"Content-Type": "text/plain"}},
    "probe": {"method": "HEAD", "path": "/notes"})";
  auto c = Build(shapeSpec(store->URL(), queries, R"("note", "replace", "mark", "add", "addAsText", "probe")"), "{}");
  ASSERT_TRUE(c);
  struct Step {
    std::string query;
    std::map<std::string, std::string> cells;  // of the answer
  };
  const std::vector<Step> steps = {
      {R"({"queryType":"replace","params":{"id":"1","title":"renamed","done":"true"}})",
       {{"id", "1"}, {"title", "renamed"}, {"done", "true"}}},
      {R"({"queryType":"note","params":{"id":"1"}})", {{"title", "renamed"}, {"done", "true"}}},
      {R"({"queryType":"mark","params":{"id":"1","done":"false"}})", {{"title", "renamed"}, {"done", "false"}}},
      {R"({"queryType":"note","params":{"id":"1"}})", {{"title", "renamed"}, {"done", "false"}}},
      {R"({"queryType":"add","params":{"title":"posted"}})", {{"id", "2"}, {"title", "posted"}}},
      // Said to be text, the body is not read: a note without a title.
      {R"({"queryType":"addAsText","params":{"title":"lost"}})", {{"id", "3"}, {"title", "<missing>"}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.query);
    auto r = RunQuery(*c, step.query);
    ASSERT_EQ(ErrorText(r), "");
    for (const auto& [field, v] : step.cells) EXPECT_EQ(Cell(r, field), v) << field;
  }
  // HEAD: the status without a body, one frame without rows.
  auto head = RunQuery(*c, R"({"queryType":"probe"})");
  ASSERT_EQ(ErrorText(head), "");
  ASSERT_EQ(head.Frames.size(), 1u);
  EXPECT_EQ(head.Frames[0]->Rows(), 0u);
}

// json-server names the next page with the whole request URL, key
// included: the cursor handed out (to the options route) shows the key
// masked, and following it sends the key again.
TEST(RequestShape, ApiKeysInThePagingCursor) {
  std::string why;
  auto store = support::JsonServer::Start(
      R"({"notes": [{"id": 1}, {"id": 2}, {"id": 3}, {"id": 4}, {"id": 5}]})", &why);
  if (!store) PLUMA_SKIP_WITHOUT_PEER() << why;
  const std::string queries = R"(
    "paged": {"path": "/notes", "params": [{"key": "_page", "in": "query", "default": "1"},
                                           {"key": "_limit", "in": "query", "default": "2"}],
              "parsingOptions": {"rootSelector": "rows"}, "pagination": {"strategy": "link_header"}})";
  auto c = Build(shapeSpec(store->URL(), queries, R"("paged")"), R"({"services":{"svc":{"auth":{"id":"token"}}}})",
                 {{"svc.apiKey.api_key", "t0ken/v+lue"}});
  ASSERT_TRUE(c);
  auto all = RunQuery(*c, R"({"queryType":"paged"})");
  ASSERT_EQ(ErrorText(all), "");
  EXPECT_EQ(all.Frames[0]->Rows(), 5u);

  const auto& sc = *c->Services.at("svc");
  Query q;
  q.QueryType = "paged";
  q.ServiceId = "svc";
  backend::QueryDataRequest req;
  const QueryCall call{sc, req, *c->Customizations};
  auto [first, cursor] = QueryPage(HostContext(), call, q, "");
  ASSERT_FALSE(first.Error) << first.Error.Message();
  EXPECT_NE(cursor.find("api_key=xxxxx"), std::string::npos) << cursor;
  EXPECT_EQ(cursor.find("t0ken"), std::string::npos) << cursor;
  auto [second, next] = QueryPage(HostContext(), call, q, cursor);
  ASSERT_FALSE(second.Error) << second.Error.Message();
  EXPECT_EQ(Cell(second, "id"), "3");
  EXPECT_NE(second.Frames[0]->Meta->ExecutedQueryString.find("api_key=xxxxx"), std::string::npos);
}

// InfluxDB 1.x with authentication on takes the user and password as u=
// and p= in the query string; they never show where the URL is shown.
TEST(RequestShape, ApiKeysInTheQueryString) {
  std::string why;
  auto influx = support::InfluxServer::Start(&why, "admin", "s3cret-pa55");
  if (!influx) PLUMA_SKIP_WITHOUT_PEER() << why;
  const std::string queries = R"(
    "users": {"path": "/query", "params": [{"key": "q", "in": "query", "default": "SHOW USERS"},
                                                {"key": "u", "in": "query", "default": "spec-user"}],
                  "parsingOptions": {"rootSelector": "results[0].series[0].values.{\"isAdmin\": $[1]}"}})";
  const std::string settings = R"({"services":{"svc":{"auth":{"id":"qkeys"}}}})";
  const std::string spec = shapeSpec(influx->URL(), queries, R"("users")");
  auto good = Build(spec, settings, {{"svc.apiKey.u", "admin"}, {"svc.apiKey.p", "s3cret-pa55"}});
  ASSERT_TRUE(good);
  auto r = RunQuery(*good, R"({"queryType":"users"})");
  ASSERT_EQ(ErrorText(r), "");
  EXPECT_EQ(Cell(r, "isAdmin"), "true");
  EXPECT_EQ(r.Frames[0]->Meta->ExecutedQueryString,
            influx->URL() + "/query?q=SHOW+USERS&u=xxxxx&p=xxxxx");

  auto bad = Build(spec, settings, {{"svc.apiKey.u", "admin"}, {"svc.apiKey.p", "wr0ng-pa55"}});
  auto denied = RunQuery(*bad, R"({"queryType":"users"})");
  EXPECT_EQ(ErrorText(denied), "401 Unauthorized: authorization failed");
  EXPECT_EQ(denied.Frames[0]->Meta->ExecutedQueryString,
            influx->URL() + "/query?q=SHOW+USERS&u=xxxxx&p=xxxxx");
}

}  // namespace
}  // namespace pluginclient::testing
