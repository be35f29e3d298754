// The connector against a real request-echo server: both services of the
// embedded spec, answers of every class, query and spec faults, auth
// headers as the server sees them, customization hooks and health checks.
#include <gtest/gtest.h>

#include <cstdlib>

#include "data/field_type.h"
#include "json/write.h"
#include "pluginclient/connector_test_util.h"
#include "pkg/embedded/embedded_spec.h"
#include "sdk/pluginspec/pluginclient/instance.h"
#include "support/missing_peer.h"
#include "support/peers.h"
#include "support/raw_peer.h"

namespace pluginclient::testing {
namespace {

class ConnectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    auto s = support::HttpbinServer::Start(&why);
    if (!s) {
      skipReason_ = new std::string(why);
      return;
    }
    httpbin_ = new support::HttpbinServer(std::move(*s));
  }
  static void TearDownTestSuite() {
    delete httpbin_;
    httpbin_ = nullptr;
  }
  void SetUp() override {
    if (!httpbin_) PLUMA_SKIP_WITHOUT_PEER() << (skipReason_ ? *skipReason_ : "no echo server");
  }
  static std::string base() { return httpbin_->URL(); }
  static ClientPtr client(const std::string& settings = "{}", std::map<std::string, std::string> secure = {},
                          std::vector<ClientOption> options = {}) {
    return Build(TestSpec(base()), settings, std::move(secure), std::move(options));
  }

  static support::HttpbinServer* httpbin_;
  static std::string* skipReason_;
};
support::HttpbinServer* ConnectorTest::httpbin_ = nullptr;
std::string* ConnectorTest::skipReason_ = nullptr;

TEST_F(ConnectorTest, EmbeddedSpecAnswersBothServices) {
  setenv("PLUMA_SERVER_URL_HTTPBIN", base().c_str(), 1);
  setenv("PLUMA_SERVER_URL_POSTMAN_ECHO", base().c_str(), 1);
  auto inst = NewDataSourceInstanceFromSpec(HostContext(), embedded::PluginSpecJSON(), Settings(""));
  unsetenv("PLUMA_SERVER_URL_HTTPBIN");
  unsetenv("PLUMA_SERVER_URL_POSTMAN_ECHO");
  ASSERT_TRUE(inst.ok()) << inst.error().Message();
  auto& instance = dynamic_cast<Instance&>(**inst);
  auto req = Request({{"A", R"({"serviceId":"httpbin"})"}, {"B", R"({"serviceId":"postman_echo","queryType":"postman_get"})"},
                      {"C", ""}});
  auto resp = instance.QueryData(HostContext(), &req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  for (const char* ref : {"A", "B", "C"}) {
    SCOPED_TRACE(ref);
    const auto& r = (*resp)->Responses[ref];
    ASSERT_FALSE(r.Error) << r.Error.Message();
    EXPECT_EQ(static_cast<int>(r.Status), 200);
    ASSERT_EQ(r.Frames.size(), 1u);
    const auto& f = *r.Frames[0];
    EXPECT_EQ(f.Rows(), 1u);
    ASSERT_TRUE(f.Meta);
    EXPECT_EQ(f.Meta->ExecutedQueryString, base() + "/get");
    ASSERT_GE(f.Fields.size(), 2u);
    for (size_t i = 0; i < f.Fields.size(); ++i) {
      EXPECT_EQ(f.Fields[i]->Type(), data::FieldType::NullableString) << f.Fields[i]->Name;
      if (i) {
        EXPECT_LT(f.Fields[i - 1]->Name, f.Fields[i]->Name);
      }
    }
    EXPECT_EQ(Cell(r, "Host"), "127.0.0.1:" + std::to_string(httpbin_->port()));
    EXPECT_EQ(Cell(r, "User-Agent"), "pluma-http-client/1.1");
  }
  auto json = data::MarshalJSON((*resp)->Responses["A"].Frames);
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find("\"executedQueryString\":\"" + base() + "/get\""), std::string::npos) << *json;

  backend::CheckHealthRequest hreq;
  auto health = instance.CheckHealth(HostContext(), &hreq);
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health->Status, backend::HealthStatus::OK);
  EXPECT_EQ(health->Message, "health check succeeded for 'GET' query. health check succeeded for 'GET' query");
}

TEST_F(ConnectorTest, AnswerClasses) {
  std::string why;
  auto odd = support::TestServer::Start({}, &why);
  ASSERT_TRUE(odd) << why;
  struct Case {
    std::string base, path, message, source;
  };
  const std::string echo = base();
  const std::vector<Case> cases = {
      {odd->URL(), "/code/404", "error for query path with status 404 Not Found from server", "downstream"},
      {odd->URL(), "/code/405", "error for query path with status 405 Method Not Allowed from server", "plugin"},
      {odd->URL(), "/code/431", "error for query path with status 431 Request Header Fields Too Large from server", "plugin"},
      {odd->URL(), "/code/500", "error for query path with status 500 Internal Server Error from server", "downstream"},
      {echo, "/status/500", "html detected in response for query path with status 500 INTERNAL SERVER ERROR from server",
       "downstream"},
      {echo, "/html", "html detected in response for query path with status 200 OK from server", "downstream"},
      // Without a selector the service's message is found in the usual places.
      {odd->URL(), "/json-error", "404 Not Found: the thing is missing", "downstream"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto c = Build(TestSpec(tc.base), "{}");
    auto r = RunQuery(*c, R"({"queryType":"path","params":{"p":")" + tc.path + R"("}})");
    EXPECT_EQ(ErrorText(r), tc.message);
    EXPECT_EQ(r.ErrorSource, tc.source);
    ASSERT_EQ(r.Frames.size(), 1u);
    EXPECT_EQ(r.Frames[0]->Meta->ExecutedQueryString, tc.base + tc.path);
    // The status is the service's, whatever the message.
    std::string code = tc.path.substr(tc.path.rfind('/') + 1);
    int want = tc.path == "/html" ? 0 : tc.path == "/json-error" ? 404 : std::atoi(code.c_str());
    EXPECT_EQ(static_cast<int>(r.Status), want);
  }
  // Any 2xx answer is framed like a 200.
  for (const char* code : {"200", "201", "202"}) {
    SCOPED_TRACE(code);
    auto r = RunQuery(*Build(TestSpec(odd->URL()), "{}"),
                      std::string(R"({"queryType":"errsel","params":{"p":"/code/)") + code + R"("}})");
    EXPECT_EQ(ErrorText(r), "");
    EXPECT_EQ(Cell(r, "code"), code);
  }
  // The service's own message, picked by the error selector and trimmed.
  auto c = Build(TestSpec(odd->URL()), "{}");
  auto r404 = RunQuery(*c, R"({"queryType":"errsel","params":{"p":"/json-error"}})");
  EXPECT_EQ(ErrorText(r404), "404 Not Found: the thing is missing");
  EXPECT_EQ(r404.ErrorSource, "downstream");
  auto r405 = RunQuery(*c, R"({"queryType":"errsel","params":{"p":"/json-error-405"}})");
  EXPECT_EQ(ErrorText(r405), "405 Method Not Allowed: the thing is missing");
  EXPECT_EQ(r405.ErrorSource, "plugin");
  // A selector that gives no text falls back to the generic message.
  auto e = RunQuery(*c, R"({"queryType":"errsel","params":{"p":"/code/404"}})");
  EXPECT_EQ(ErrorText(e), "error for query errsel with status 404 Not Found from server");
  // A redirect chain is followed to its end; a query part in the path is dropped.
  auto ok = RunQuery(*Build(TestSpec(echo), "{}"), R"({"queryType":"path","params":{"p":"/redirect/3?x=1"}})");
  EXPECT_EQ(ErrorText(ok), "");
  EXPECT_EQ(ok.Frames[0]->Meta->ExecutedQueryString, echo + "/redirect/3");
  EXPECT_EQ(Cell(ok, "Host"), "127.0.0.1:" + std::to_string(httpbin_->port()));
}

TEST_F(ConnectorTest, QueryAndRequestFaults) {
  auto c = client(R"({"variables":{}})");
  // Per-query faults become that query's error with its source.
  struct Case {
    std::string query, message, source;
  };
  const std::vector<Case> cases = {
      {R"({"queryType":"nope"})", "query definition not found\ndefinition not found for query nope", "downstream"},
      {R"({"queryType":"params","params":{"n":""}})",
       "error while processing params: missing query parameter\n\"n\" parameter missing and no default provided",
       "downstream"},
      {R"({"queryType":"params","params":{"n":1,"u":"x"}})",
       "error while processing params: unknown parameter type \"colour\" for parameter \"u\"", ""},
      {R"({"queryType":"params","params":{"n":"abc"}})",
       "error while processing params: error parsing parameter \"n\" as number, value: abc, error: parsing \"abc\": invalid syntax",
       ""},
      {R"({"queryType":"strict"})",
       "error while processing params: missing variable\nerror substituting variables in default for parameter \"v\": variable nope not found",
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto r = RunQuery(*c, tc.query);
    EXPECT_EQ(ErrorText(r), tc.message);
    EXPECT_EQ(r.ErrorSource, tc.source);
  }
  // Request-level faults end the call.
  auto bad = c->QueryData(HostContext(), Request({{"A", "{\"queryType\": "}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("error while parsing the query json: ", 0), 0u) << bad.error().Message();
  EXPECT_EQ(bad.error().Source(), "downstream");
  auto unknown = c->QueryData(HostContext(), Request({{"A", R"({"serviceId":"other"})"}}));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "unknown service type other in query A");
  auto disabled = client(R"({"services":{"svc":{"disabled":true}}})");
  auto off = disabled->QueryData(HostContext(), Request({{"A", "{}"}}));
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().Message(), "unknown service type svc in query A");
}

TEST_F(ConnectorTest, HostileSpecsAndSettingsFailConstruction) {
  struct Case {
    std::string spec, settings, message;
  };
  auto spec = TestSpec(base());
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string s = spec;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::vector<Case> cases = {
      {spec, R"({"services":{"svc":{"server":{"id":"ghost"}}}})", "server definition not found for ghost"},
      {spec, R"({"services":{"svc":{"auth":{"id":"ghost"}}}})", "auth spec not found for ghost"},
      {spec, R"({"services": 7})", "error while parsing plugin configuration"},
      {spec, R"({"services": )", "error while parsing plugin configuration"},
      {edit("\"healthChecks\": [\"get\"]", "\"healthChecks\": [\"gone\"]"), "{}",
       "query definition not found for query gone in service svc"},
      {edit("\"url\": \"" + base() + "\"", "\"url\": \"{zone}\", \"variables\": [{\"ref\": \"zone\"}]"), "{}",
       "definition not found for variable `zone`"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.settings + " " + tc.message);
    auto c = New(HostContext(), LoadSpec(tc.spec), Settings(tc.settings));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Message(), tc.message);
  }
  // A definition naming an executor nobody installed.
  auto withExecutor = edit("\"get\": {\"name\": \"GET\",", "\"get\": {\"name\": \"GET\", \"executor\": \"x\",");
  auto c = New(HostContext(), LoadSpec(withExecutor), Settings("{}"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "custom query executor definition not found for query get, executor x");
}

TEST_F(ConnectorTest, AuthHeadersAsTheServerSeesThem) {
  struct Case {
    std::string settings;
    std::map<std::string, std::string> secure;
    // header -> (as the server received it, as the echoed frame shows it)
    std::map<std::string, std::pair<std::string, std::string>> headers;
  };
  const std::vector<Case> cases = {
      {R"({"services":{"svc":{"auth":{"id":"basic","username":"alice"}}}})",
       {{"svc.password", "pa55-word"}},
       {{"Authorization", {"Basic YWxpY2U6cGE1NS13b3Jk", "Basic xxxxx"}}}},
      {R"({"services":{"svc":{"auth":{"id":"bearer"}}}})", {{"svc.token", "tok-123"}},
       {{"Authorization", {"Bearer tok-123", "Bearer xxxxx"}}}},
      {R"({"services":{"svc":{"auth":{"id":"keys"}}}})",
       {{"svc.apiKey.x-api-key", "k1"}, {"svc.apiKey.x-other-key", "k2-end"}},
       {{"X-Api-Key", {"Key k1", "xxxxx"}}, {"X-Other-Key", {"k2-end", "xxxxx"}}}},
      {R"({"services":{"svc":{"auth":{"id":"keys"}}}})",
       {{"svc.apiKey.x-api-key", "Key k1"}, {"svc.apiKey.x-other-key", "k2"}},
       {{"X-Api-Key", {"Key k1", "xxxxx"}}, {"X-Other-Key", {"k2-end", "xxxxx"}}}},
  };
  // A peer that records the request and echoes its headers, as httpbin does.
  support::RawPeer echo([](const support::RawRequest& r) {
    std::string members;
    for (const auto& [k, v] : r.headers) members += (members.empty() ? "" : ",") + support::JSONQuote(k) + ":" + support::JSONQuote(v);
    return support::JSONAnswer("200 OK", R"({"headers":{)" + members + "}}");
  });
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.settings);
    auto c = Build(TestSpec(echo.URL()), tc.settings, tc.secure);
    auto r = RunQuery(*c, "{}");
    ASSERT_EQ(ErrorText(r), "");
    ASSERT_FALSE(echo.Requests().empty());
    for (const auto& [h, v] : tc.headers) {
      EXPECT_EQ(echo.Requests().back().Header(h), v.first) << h;
      EXPECT_EQ(Cell(r, h), v.second) << h;
    }
  }
  // Missing credentials: the request is not sent, the fault is downstream.
  const std::vector<std::pair<std::string, std::string>> missing = {
      {R"({"services":{"svc":{"auth":{"id":"basic"}}}})", "authentication failure\ninvalid/empty Login"},
      {R"({"services":{"svc":{"auth":{"id":"basic","username":"a"}}}})", "authentication failure\ninvalid/empty password"},
      {R"({"services":{"svc":{"auth":{"id":"bearer"}}}})", "authentication failure\ninvalid/empty bearer token"},
      {R"({"services":{"svc":{"auth":{"id":"keys"}}}})", "authentication failure\ninvalid/empty api key x-api-key"},
      {R"({"services":{"svc":{"auth":{"id":"oauth"}}}})", "authentication failure\ninvalid/empty client secret"},
  };
  for (const auto& [settings, message] : missing) {
    SCOPED_TRACE(settings);
    auto r = RunQuery(*client(settings), "{}");
    EXPECT_EQ(ErrorText(r), "error executing query get. error: " + message);
    EXPECT_EQ(r.ErrorSource, "downstream");
    EXPECT_EQ(r.Frames[0]->Meta->ExecutedQueryString, base() + "/get");
  }
}

TEST_F(ConnectorTest, CustomizationHooks) {
  std::vector<ClientOption> options = {[](Client& c) {
    auto& cz = *c.Customizations;
    cz.Middlewares.push_back([](const base::Context&, MiddlewareParams& p) {
      p.Req->Headers.Set("X-From-Middleware", p.query->QueryType);
    });
    cz.BodyComposers["double"] = [](const base::Context&, const BodyComposerParams& p) -> base::Result<json::Object> {
      json::Object o = p.DefaultBody;
      o.set("extra", json::Value(true));
      return o;
    };
    cz.CustomFramers["one"] = [](std::string_view body) -> base::Result<data::Frames> {
      auto f = std::make_shared<data::Frame>("custom");
      f->Fields.push_back(data::NewField<std::string>("size", {}, {std::to_string(body.size())}));
      return data::Frames{f};
    };
    cz.CustomQueryExecutors["exec"] = [](const base::Context&, const pluginspec::Query&, const Query& q) {
      backend::DataResponse r(data::Frames{std::make_shared<data::Frame>("executed-" + q.QueryType)});
      r.Status = 200;
      return r;
    };
    cz.CustomErrorMessages.push_back({"NOT FOUND", "the service has no such thing"});
  }};
  auto spec = TestSpec(base());
  auto put = [&spec](const std::string& from, const std::string& to) { spec.replace(spec.find(from), from.size(), to); };
  put("\"post\": {\"method\": \"post\",", "\"post\": {\"method\": \"post\", \"bodyComposer\": \"double\",");
  put("\"errsel\": {", "\"errsel\": {\"parsingOptions\": {\"framer\": \"one\"},");
  put("\"exec\": {", "\"exec\": {\"executor\": \"exec\",");
  auto c = Build(spec, "{}", {}, options);
  ASSERT_TRUE(c);

  auto r = RunQuery(*c, R"({"queryType":"get"})");
  EXPECT_EQ(Cell(r, "X-From-Middleware"), "get");
  auto posted = RunQuery(*c, R"({"queryType":"post","params":{"a":"x<y","b":"2"}})");
  ASSERT_EQ(ErrorText(posted), "");
  EXPECT_EQ(Cell(posted, "a"), "x<y");
  EXPECT_EQ(Cell(posted, "b"), "2");
  EXPECT_EQ(Cell(posted, "extra"), "true");
  auto framed = RunQuery(*c, R"({"queryType":"errsel","params":{"p":"/bytes/10"}})");
  ASSERT_EQ(ErrorText(framed), "");
  EXPECT_EQ(framed.Frames[0]->Name, "custom");
  EXPECT_EQ(Cell(framed, "size"), "10");
  auto executed = RunQuery(*c, R"({"queryType":"exec"})");
  ASSERT_EQ(ErrorText(executed), "");
  EXPECT_EQ(executed.Frames[0]->Name, "executed-exec");
  auto replaced = RunQuery(*c, R"({"queryType":"path","params":{"p":"/status/404"}})");
  EXPECT_EQ(ErrorText(replaced), "the service has no such thing");
  auto untouched = RunQuery(*c, R"({"queryType":"path","params":{"p":"/status/500"}})");
  EXPECT_EQ(ErrorText(untouched), "html detected in response for query path with status 500 INTERNAL SERVER ERROR from server");
}

TEST_F(ConnectorTest, FieldsFilterAndEmptyFields) {
  auto c = client();
  auto r = RunQuery(*c, R"({"fieldsFilter":["User-Agent","Host","Nope"]})");
  ASSERT_EQ(r.Frames.size(), 1u);
  ASSERT_EQ(r.Frames[0]->Fields.size(), 2u);
  EXPECT_EQ(r.Frames[0]->Fields[0]->Name, "Host");
  EXPECT_EQ(r.Frames[0]->Fields[1]->Name, "User-Agent");
  auto e = RunQuery(*c, R"({"emptyFields":true})");
  ASSERT_EQ(e.Frames.size(), 1u);
  EXPECT_EQ(e.Frames[0]->Rows(), 0u);
  EXPECT_FALSE(e.Frames[0]->Meta);
  EXPECT_FALSE(e.Frames[0]->Fields.empty());
}

TEST_F(ConnectorTest, ChosenResponseHeadersReachTheFramesWithoutSecrets) {
  // httpbin answers /response-headers with the query's keys as headers, so
  // an answer can echo the data source's API key in a header.
  std::string spec = R"({"services": ["svc"], "$defs": {
    "services": {"svc": {"type": "rest", "servers": ["s"], "queries": ["echo"]}},
    "servers": {"s": {"url": "BASE", "authMethods": ["keys"]}},
    "authMethods": {"keys": {"type": "api_keys", "keys": [{"key": "x-api-key"}]}},
    "queries": {"echo": {"path": "/response-headers",
                         "params": [{"key": "X-Echo", "in": "query"}, {"key": "X-Plain", "in": "query"}],
                         "parsingOptions": {"responseHeaders": ["x-echo", "X-Plain", "X-Absent"]}}}}})";
  spec.replace(spec.find("BASE"), 4, base());
  auto c = Build(spec, R"({"services":{"svc":{"auth":{"id":"keys"}}}})", {{"svc.apiKey.x-api-key", "s3cr3t-k3y-v4lue"}});
  ASSERT_TRUE(c);
  auto r = RunQuery(*c, R"({"params":{"X-Echo":"key s3cr3t-k3y-v4lue","X-Plain":"visible"}})");
  ASSERT_EQ(ErrorText(r), "");
  ASSERT_FALSE(r.Frames.empty());
  ASSERT_TRUE(r.Frames[0]->Meta);
  auto text = json::Write(r.Frames[0]->Meta->Custom, {});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"headers":{"x-echo":"key xxxxx","X-Plain":"visible"}})");
}

}  // namespace
}  // namespace pluginclient::testing
