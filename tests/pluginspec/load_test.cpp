/*
 * Tests Load from spec text to a validated Spec whose server URLs can be replaced by environment
 * variables. The lookup of variables is a parameter: one test leaves it out to reach the process
 * environment, and the others pass a map. Failures are told apart by the start of the message,
 * which says whether parsing or validating failed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "pkg/embedded/embedded_spec.h"
#include "sdk/pluginspec/load.h"

namespace pluginspec {
namespace {

// The lambda holds its own copy of vars, since the parameter is gone once fakeEnv returns. A
// missing name gives nullopt but a name mapped to "" gives an empty string, and the override test
// uses both the set and the empty case.
EnvLookup fakeEnv(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Compares at most prefix.size() characters, so a string shorter than the prefix is simply no
// match.
bool startsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

TEST(LoadTest, EmbeddedSpecLoadsAndValidates) {
  auto spec = Load(embedded::PluginSpecJSON(), fakeEnv({}));
  ASSERT_TRUE(spec.ok()) << spec.error().Message();
  EXPECT_EQ(spec->name, "Pluma");
  EXPECT_EQ(spec->description, "Pluma data source plugin for vantora");
  EXPECT_EQ(spec->version, "0.0.1");
  EXPECT_EQ(spec->schemaVersion, "latest");
  EXPECT_EQ(spec->services, List<std::string>({"httpbin", "postman_echo"}));
  EXPECT_TRUE(spec->defs.variables.isNull());

  // A row needs no server id, because each server has the id of its service, and the one query is
  // also the health check.
  struct {
    const char* service;
    const char* name;
    const char* query;
    const char* url;
  } want[] = {{"httpbin", "HTTPBin", "get", "https://httpbin.org"},
              {"postman_echo", "Postman echo", "postman_get", "https://postman-echo.com"}};
  for (const auto& w : want) {
    SCOPED_TRACE(w.service);
    const Service* svc = spec->defs.services.get(w.service);
    ASSERT_TRUE(svc);
    EXPECT_EQ(svc->name, w.name);
    EXPECT_EQ(svc->type, kServiceTypeRest);
    EXPECT_EQ(svc->servers, List<std::string>({w.service}));
    EXPECT_EQ(svc->queries, List<std::string>({w.query}));
    EXPECT_EQ(svc->healthChecks, List<std::string>({w.query}));
    const Server* srv = spec->defs.servers.get(w.service);
    ASSERT_TRUE(srv);
    EXPECT_EQ(srv->url, w.url);
    EXPECT_TRUE(srv->variables.empty());
    EXPECT_EQ(srv->authMethods, List<std::string>({"none"}));
    const Query* q = spec->defs.queries.get(w.query);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->name, "GET");
    EXPECT_EQ(q->method, "GET");
    EXPECT_EQ(q->path, "/get");
    EXPECT_TRUE(q->params.empty());
    EXPECT_EQ(q->parsingOptions.rootSelector, "$.headers");
    EXPECT_FALSE(q->pagination);
  }
  EXPECT_EQ(spec->defs.authMethods.get("none")->type, kAuthTypeNone);
  // Both pointers can be dereferenced here because the loop has asserted that each of the two ids
  // is found.
  EXPECT_EQ(*spec->defs.queries.get("get"), *spec->defs.queries.get("postman_get"));
}

TEST(LoadTest, ServerURLOverridesFromEnvironment) {
  // The id is put in upper case, and - and . become underscores, so my-srv and my.srv would share
  // one variable.
  EXPECT_EQ(ServerURLEnvName("httpbin"), "PLUMA_SERVER_URL_HTTPBIN");
  EXPECT_EQ(ServerURLEnvName("postman_echo"), "PLUMA_SERVER_URL_POSTMAN_ECHO");
  EXPECT_EQ(ServerURLEnvName("my-srv.v2"), "PLUMA_SERVER_URL_MY_SRV_V2");

  auto spec = Load(embedded::PluginSpecJSON(),
                   fakeEnv({{"PLUMA_SERVER_URL_HTTPBIN", "http://127.0.0.1:8080"},
                            {"PLUMA_SERVER_URL_POSTMAN_ECHO", ""}}));
  ASSERT_TRUE(spec.ok());
  EXPECT_EQ(spec->defs.servers.get("httpbin")->url, "http://127.0.0.1:8080");
  EXPECT_EQ(spec->defs.servers.get("postman_echo")->url, "https://postman-echo.com")
      << "an empty value keeps the spec's url";
}

TEST(LoadTest, ProcessEnvironmentIsTheDefault) {
  ASSERT_EQ(setenv("PLUMA_SERVER_URL_POSTMAN_ECHO", "http://127.0.0.1:9/echo", 1), 0);
  auto spec = Load(embedded::PluginSpecJSON());
  // The variable belongs to the whole process, so it is removed before an assertion can leave the
  // test. Left set, it would change later calls of Load that use the default lookup.
  unsetenv("PLUMA_SERVER_URL_POSTMAN_ECHO");
  ASSERT_TRUE(spec.ok());
  EXPECT_EQ(spec->defs.servers.get("postman_echo")->url, "http://127.0.0.1:9/echo");
}

TEST(LoadTest, Errors) {
  // A row gives a prefix where the parser's detail is left open, or else the exact message. An
  // empty wantExact marks a document that must load.
  struct {
    const char* name;
    std::string doc;
    const char* wantPrefix;
    const char* wantExact;  // optional
  } cases[] = {
      {"malformed", "{\"services\": [", "error parsing the plugin spec. ", nullptr},
      {"empty document", "", "error parsing the plugin spec. ", nullptr},
      {"trailing garbage", "{} {}", "error parsing the plugin spec. ", nullptr},
      {"wrong type", "{\"services\": {}}", nullptr,
       "error parsing the plugin spec. cannot read object into field \"services\" of type list"},
      {"no services", "{}", nullptr,
       "error while validating the spec. no services defined in the plugin"},
      {"empty id", R"({"services": [""]})", nullptr,
       "error while validating the spec. invalid/empty spec id found in index 0"},
      {"self-referencing ids", R"({"services": ["a"], "$defs": {"services": {"a": {"servers": ["a"],
         "queries": ["a"]}}, "servers": {"a": {"authMethods": ["a"]}}, "authMethods": {"a": {}},
         "queries": {"a": {"params": [{"fetchOptions": {"query": "a"}}]}}}})",
       nullptr, ""},
      {"deep nesting", std::string(200000, '[') + std::string(200000, ']'),
       "error parsing the plugin spec. ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The deep nesting row opens 200000 lists, which must come back as a parse error and not
    // exhaust the stack.
    auto spec = Load(c.doc, fakeEnv({}));
    // Only the self-referencing row gets here. Its id a names a service, a server, an auth method
    // and a query, and the query's parameter fetches options from that same query. Loading must
    // accept this and come to an end.
    if (c.wantExact && std::string(c.wantExact).empty()) {
      EXPECT_TRUE(spec.ok()) << spec.error().Message();
      continue;
    }
    ASSERT_FALSE(spec.ok());
    if (c.wantPrefix) {
      EXPECT_TRUE(startsWith(spec.error().Message(), c.wantPrefix)) << spec.error().Message();
      // The message must go on after the prefix, so that the detail is not lost.
      EXPECT_GT(spec.error().Message().size(), std::string_view(c.wantPrefix).size());
    }
    if (c.wantExact) {
      EXPECT_EQ(spec.error().Message(), c.wantExact);
    }
  }
}

TEST(LoadTest, DuplicateKeysLaterWins) {
  auto spec = Load(R"({"services": ["a"], "$defs": {"services": {"a": {"name": "one"}, "a": {"name": "two"}}}})",
                   fakeEnv({}));
  ASSERT_TRUE(spec.ok()) << spec.error().Message();
  // A repeated key is no error, and the name from the later definition stays.
  EXPECT_EQ(spec->defs.services.get("a")->name, "two");
}

}  // namespace
}  // namespace pluginspec
