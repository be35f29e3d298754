// examples/specs/httpbin-auth.json through the real executable against a
// local httpbin: basic, bearer and API-key authentication as the server
// checks them, and parameters of every type in path, URL query and body.
#include <gtest/gtest.h>

#include "e2e/specs/spec_plugin.h"
#include "support/missing_peer.h"
#include "support/peers.h"

namespace {

constexpr const char* kSettings = R"({
  "variables": {"team": "platform"},
  "services": {
    "basic": {"auth": {"id": "basic", "username": "alice"}},
    "bearer": {"auth": {"id": "bearer"}},
    "keys": {"auth": {"id": "key"}}
  }
})";

std::string cell(const spece2e::Answer& a, const std::string& field) {
  if (a.frames.empty() || !a.frames[0].column(field) || a.frames[0].column(field)->empty()) return "<none>";
  return spece2e::Text((*a.frames[0].column(field))[0]);
}

TEST(HttpbinAuthExample, EachMethodAsTheServerChecksIt) {
  std::string why;
  auto httpbin = support::HttpbinServer::Start(&why);
  if (!httpbin) PLUMA_SKIP_WITHOUT_PEER() << why;
  spece2e::SpecPlugin plugin(support::SourceDir() + "/examples/specs/httpbin-auth.json",
                             {{"PLUMA_SERVER_URL_HTTPBIN", httpbin->URL()}});
  ASSERT_TRUE(plugin.started()) << plugin.Stderr();
  plugin.Settings(kSettings, {{"basic.password", "s3cret"}, {"bearer.token", "tok-123"}, {"keys.apiKey.X-Api-Key", "k-456"}});

  auto basic = plugin.Query(R"({"serviceId":"basic","params":{"user":"alice","passwd":"s3cret"}})");
  ASSERT_EQ(basic.error, "") << plugin.Stderr();
  EXPECT_EQ(cell(basic, "authenticated"), "true");
  EXPECT_EQ(cell(basic, "user"), "\"alice\"");
  // The server expects another password: 401, a downstream error.
  auto refused = plugin.Query(R"({"serviceId":"basic","params":{"user":"alice","passwd":"other"}})");
  EXPECT_EQ(refused.errorSource, "downstream");
  EXPECT_NE(refused.error, "");

  auto bearer = plugin.Query(R"({"serviceId":"bearer"})");
  ASSERT_EQ(bearer.error, "");
  EXPECT_EQ(cell(bearer, "authenticated"), "true");

  // The key is sent as X-Api-Key with its prefix: "Key k-456".
  auto headers = plugin.Query(R"({"serviceId":"keys","queryType":"headers"})");
  ASSERT_EQ(headers.error, "");
  EXPECT_EQ(cell(headers, "keyScheme"), "\"Key\"");
  EXPECT_EQ(cell(headers, "keyLength"), "9");

  auto [status, message] = plugin.Health();
  EXPECT_EQ(status, 1) << message;

  // Every parameter type: path (with a slash kept), URL query (number,
  // boolean, list, time macro) and JSON body (number list, object, boolean
  // default, a string default with a settings variable and a user macro).
  auto echo = plugin.Query(R"({"serviceId":"keys","queryType":"anything","params":{
      "segment":"a/b","count":3,"flag":true,"tags":["x","y"],"ids":["1","2"],"filter":{"level":"high"}}})",
                           1704067200000, 1704070800000);
  ASSERT_EQ(echo.error, "") << plugin.Stderr();
  EXPECT_EQ(cell(echo, "method"), "\"POST\"");
  EXPECT_EQ(cell(echo, "path"), R"("a/b")");
  // httpbin lists the URL query it received (after URL decoding).
  EXPECT_EQ(cell(echo, "query"),
            R"("{\"count\":\"3\",\"flag\":\"true\",\"since\":\"2024-01-01T00:00:00Z\",\"tags\":\"x,y\"}")");
  EXPECT_EQ(cell(echo, "body"),
            R"("{\"enabled\":true,\"filter\":{\"level\":\"high\"},\"ids\":[1,2],\"note\":\"team platform, asked by spec-tester\"}")");
  // A required path parameter without value and default is refused before sending.
  auto missing = plugin.Query(R"({"serviceId":"basic","params":{"user":"alice"}})");
  EXPECT_NE(missing.error.find("\"passwd\" parameter missing and no default provided"), std::string::npos)
      << missing.error;
  // No secret reaches the plugin's log (the basic password is also in the
  // path that tells httpbin what to expect, so it is not checked here).
  for (const char* secret : {"tok-123", "k-456"})
    EXPECT_EQ(plugin.Stderr().find(secret), std::string::npos) << secret;
}

}  // namespace
