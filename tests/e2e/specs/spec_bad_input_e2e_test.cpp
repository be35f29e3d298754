// Hostile but well-formed spec files through the real executable: many
// services, reference cycles between option lists, and values nested deep
// inside a definition. Each gives a working plugin, never a crash or hang.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/specs/spec_plugin.h"
#include "support/missing_peer.h"
#include "support/peers.h"

namespace {

// n services, each with its own server (all on url) and query.
std::string manyServices(int n, const std::string& url) {
  std::string list, services, servers, queries;
  for (int i = 0; i < n; ++i) {
    std::string id = "s" + std::to_string(i);
    std::string sep = i ? "," : "";
    list += sep + "\"" + id + "\"";
    services += sep + "\"" + id + R"(":{"type":"rest","servers":[")" + id + R"("],"queries":["q)" + std::to_string(i) + "\"]}";
    servers += sep + "\"" + id + R"(":{"url":")" + url + R"(","authMethods":["none"]})";
    queries += sep + "\"q" + std::to_string(i) + R"(":{"path":"/get","params":[{"key":"n","in":"query","default":")" +
               std::to_string(i) + R"("}],"parsingOptions":{"rootSelector":"args"}})";
  }
  return R"({"name":"many","services":[)" + list + R"(],"$defs":{"services":{)" + services + R"(},"servers":{)" + servers +
         R"(},"authMethods":{"none":{"type":"none"}},"queries":{)" + queries + "}}}";
}

TEST(SpecBadInputE2E, ThousandsOfServices) {
  std::string why;
  auto echo = support::HttpbinServer::Start(&why);
  if (!echo) PLUMA_SKIP_WITHOUT_PEER() << why;
  std::string dir = support::TempDir("spec-many");
  ASSERT_TRUE(support::WriteFile(dir + "/spec.json", manyServices(3000, echo->URL())));
  spece2e::SpecPlugin plugin(dir + "/spec.json");
  ASSERT_TRUE(plugin.started()) << plugin.Stderr();
  auto a = plugin.Query(R"({"serviceId":"s2999"})");
  ASSERT_EQ(a.error, "") << plugin.Stderr();
  ASSERT_EQ(a.frames.size(), 1u);
  EXPECT_EQ(spece2e::Text((*a.frames[0].column("n"))[0]), "\"2999\"");
  auto forQueries = plugin.Resource("GET", "/spec/query");
  EXPECT_EQ(forQueries.code, 200);
  EXPECT_NE(forQueries.body.find("\"s2999\""), std::string::npos);
  std::filesystem::remove_all(dir);
}

// Option lists that name each other (and themselves) are followed one step
// per request; a value nested thousands of levels deep in a parameter's
// default is kept and written back to the editor.
TEST(SpecBadInputE2E, CyclesAndDeepValues) {
  std::string why;
  auto echo = support::HttpbinServer::Start(&why);
  if (!echo) PLUMA_SKIP_WITHOUT_PEER() << why;
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const std::string spec = R"({"name":"cycles","services":["echo"],"$defs":{
    "services":{"echo":{"type":"rest","servers":["local"],"queries":["a","b"]}},
    "servers":{"local":{"url":")" + echo->URL() + R"(","authMethods":["none"]}},
    "authMethods":{"none":{"type":"none"}},
    "queries":{
      "a":{"path":"/get","parsingOptions":{"rootSelector":"[{\"value\": args.x}]"},"params":[
        {"key":"x","in":"query","default":"from-a","fetchOptions":{"query":"b","valueField":"value"}},
        {"key":"self","in":"body","fetchOptions":{"query":"a","valueField":"value"}},
        {"key":"deep","in":"body","type":"array","default":)" + deep + R"(}]},
      "b":{"path":"/get","parsingOptions":{"rootSelector":"[{\"value\": args.x}]"},"params":[
        {"key":"x","in":"query","default":"from-b","fetchOptions":{"query":"a","valueField":"value"}}]}}}})";
  std::string dir = support::TempDir("spec-cycles");
  ASSERT_TRUE(support::WriteFile(dir + "/spec.json", spec));
  spece2e::SpecPlugin plugin(dir + "/spec.json");
  ASSERT_TRUE(plugin.started()) << plugin.Stderr();
  auto viaB = plugin.Resource("POST", "/options/echo/a/x", R"({"params":{}})");
  EXPECT_EQ(viaB.code, 200) << viaB.body;
  EXPECT_EQ(viaB.body, R"([{"label":"from-b","value":"from-b"}])");
  auto viaA = plugin.Resource("POST", "/options/echo/b/x", R"({"params":{}})");
  EXPECT_EQ(viaA.body, R"([{"label":"from-a","value":"from-a"}])");
  auto self = plugin.Resource("POST", "/options/echo/a/self", R"({"params":{}})");
  EXPECT_EQ(self.body, R"([{"label":"from-a","value":"from-a"}])");
  auto def = plugin.Resource("GET", "/spec/query/a");
  EXPECT_EQ(def.code, 200);
  EXPECT_NE(def.body.find(deep), std::string::npos);
  std::filesystem::remove_all(dir);
}

// Values nested as deep as the JSON reader allows, in a parameter's default
// and in a query's own params, where the parameter wants a text: the query
// fails with the parameter's message (which shows the value) and the
// process keeps serving. The message used to be written recursively and
// overflowed the stack of the call's thread.
TEST(SpecBadInputE2E, DeeplyNestedParameterValues) {
  const int depth = 9990;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  const std::string spec = R"({"name":"deep","services":["e"],"$defs":{
    "services":{"e":{"servers":["s"],"queries":["fromDefault","fromQuery"]}},
    "servers":{"s":{"url":"http://127.0.0.1:9","authMethods":["none"]}},
    "authMethods":{"none":{}},
    "queries":{
      "fromDefault":{"params":[{"key":"d","in":"query","default":)" + deep + R"(}]},
      "fromQuery":{"params":[{"key":"d","in":"query"}]}}}})";
  std::string dir = support::TempDir("spec-deep");
  ASSERT_TRUE(support::WriteFile(dir + "/spec.json", spec));
  spece2e::SpecPlugin plugin(dir + "/spec.json");
  ASSERT_TRUE(plugin.started()) << plugin.Stderr();
  const std::string text = std::string(depth, '[') + std::string(depth, ']');
  for (const std::string& query : {std::string(R"({"queryType":"fromDefault"})"),
                                   R"({"queryType":"fromQuery","params":{"d":)" + deep + "}}"}) {
    SCOPED_TRACE(query.substr(0, 30));
    auto a = plugin.Query(query);
    EXPECT_EQ(a.error.rfind("error while processing params: error parsing parameter \"d\" as string, value: [[[", 0), 0u)
        << a.error.substr(0, 200);
    EXPECT_EQ(a.error.size(), std::string("error while processing params: error parsing parameter \"d\" as string, value: ").size() + text.size());
  }
  EXPECT_EQ(plugin.Resource("GET", "/ping").code, 200);
  std::filesystem::remove_all(dir);
}

}  // namespace
