// pluma-host's spec tooling as an operator runs it: spec check on sound
// and faulty files, spec show of the spec in force, and --spec running the
// plugin with a file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "e2e/plugin_host.h"
#include "support/missing_peer.h"
#include "support/peers.h"

namespace {

// Runs the built pluma-host as a child process and compares its exit status, standard output and
// standard error with the expected text. The tests write their spec files into a temporary
// directory, start the tool through runHost and remove the directory at the end. The summary, show
// and --spec tests share kSound, so a change to that text also changes what they expect.
const std::string kHost = e2e::BuiltExecutable("tools/pluma-host/pluma-host");
// Needed only where a query or health check runs; the spec check and spec show calls pass no
// --plugin.
const std::string kPluma = e2e::BuiltExecutable("src/pkg/pluma");

// runHost fills this by position, so the fields must stay in the order status, out, err.
struct Run {
  int status;
  std::string out, err;
};

Run runHost(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
  e2e::PluginProcess p(kHost, args, std::move(env), false);
  // Waiting before reading the output means both streams are taken once the tool has ended, or
  // after 60 seconds at the latest.
  int status = p.WaitExit(std::chrono::seconds(60));
  return {status, p.Stdout(), p.Stderr()};
}

// Port 9 is only a placeholder address: the test that sends a query replaces it through
// PLUMA_SERVER_URL_LOCAL. The parameter "ids" is required and has no default, so any query on
// "args" has to supply it.
const char* kSound = R"({
  "name": "Checked",
  "version": "1.2.3",
  "services": ["echo"],
  "$defs": {
    "variables": { "region": { "name": "Region", "default": "eu" } },
    "services": { "echo": { "name": "Echo", "type": "rest", "servers": ["local"], "queries": ["args"], "healthChecks": ["args"] } },
    "servers": { "local": { "url": "http://127.0.0.1:9", "authMethods": ["none", "token"] } },
    "authMethods": { "none": { "type": "none" }, "token": { "type": "bearer" } },
    "queries": {
      "args": {
        "name": "Arguments", "path": "/get",
        "params": [
          { "key": "word", "type": "string", "in": "query", "default": "hello" },
          { "key": "ids", "type": "array", "itemType": "number", "in": "query", "required": true }
        ],
        "parsingOptions": { "rootSelector": "$.args" }
      }
    }
  }
})";

TEST(PlumaHostSpecE2E, CheckSummarisesASoundSpec) {
  std::string dir = support::TempDir("host-spec");
  ASSERT_TRUE(support::WriteFile(dir + "/sound.json", kSound));
  auto r = runHost({"spec", "check", dir + "/sound.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole summary is compared, so spacing, order and plurals count: one server gives "1
  // server", two auth methods give "2 auth methods". The query sets no method and is listed as
  // GET; "ids" joins its type and itemType into "array of number".
  EXPECT_EQ(r.out, dir + "/sound.json: a sound spec \"Checked\" version 1.2.3, 1 service, 1 server, 2 auth methods, "
                         "1 query definition\n"
                         "service echo \"Echo\" (rest)\n"
                         "  server local: http://127.0.0.1:9; auth none (none), token (bearer)\n"
                         "  queries:\n"
                         "    args \"Arguments\": GET /get\n"
                         "      param word (string, in query, default \"hello\")\n"
                         "      param ids (array of number, in query, required)\n"
                         "      root selector $.args\n"
                         "  health checks: args\n"
                         "variables: region (default \"eu\")\n");
  EXPECT_EQ(r.err, "");
  std::filesystem::remove_all(dir);
}

// The plugin starts with these faults, but a data source or a query fails
// later: check warns of each, with its place, before its verdict. An
// unknown parameter type and a count selector that does not compile are
// faults.
TEST(PlumaHostSpecE2E, CheckWarnsOfFaultsThatFailLater) {
  std::string dir = support::TempDir("host-spec");
  std::string file = dir + "/later.json";
  ASSERT_TRUE(support::WriteFile(file, R"({"services":["a"],"$defs":{
    "services":{"a":{"servers":["s"],"queries":["q"],"healthChecks":["gone"]}},
    "servers":{"s":{"url":"http://x/{region}","variables":[{"ref":"region"}]}},
    "queries":{"q":{"params":[{"key":"n","type":"integer"},{"key":"o","fetchOptions":{"query":"list"}}],
                    "pagination":{"strategy":"offset","countSelector":"$count(rows"}}}}})"));
  auto r = runHost({"spec", "check", file});
  EXPECT_EQ(r.status, 1);
  const std::string e = "spec file " + file + ": at ";
  const std::string w = "warning: " + e;
  EXPECT_EQ(r.err, e + "$defs.queries.q.params[0].type: \"integer\" is not one of \"string\", \"number\", \"boolean\", "
                       "\"array\", \"object\"\n" +
                       e + "$defs.queries.q.pagination.countSelector: the count selector \"$count(rows\" does not compile "
                           "(S0203 at character 11): Expected \")\" before end of expression\n" +
                       w + "$defs.services.a.healthChecks[0]: query definition not found for query gone in service a\n" +
                       w + "$defs.queries.q.params[1].fetchOptions.query: fetch options query definition not found for "
                           "query list in service a\n" +
                       w + "$defs.servers.s.variables[0].ref: definition not found for variable `region`\n" + file +
                       ": 2 faults, 3 warnings\n");
  EXPECT_EQ(r.out, "");

  // Without the faults: the warnings, then the summary; --strict refuses.
  ASSERT_TRUE(support::WriteFile(file, R"({"services":["a"],"$defs":{
    "services":{"a":{"servers":["s"],"queries":["q"],"healthChecks":["gone"]}},
    "servers":{"s":{"url":"http://x"}}, "queries":{"q":{"path":"/q"}}}})"));
  r = runHost({"spec", "check", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, w + "$defs.services.a.healthChecks[0]: query definition not found for query gone in service a\n");
  EXPECT_EQ(r.out.rfind(file + ": a sound spec, 1 service, 1 server, 0 auth methods, 1 query definition, with 1 warning\n", 0),
            0u)
      << r.out;
  r = runHost({"spec", "check", "--strict", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, w + "$defs.services.a.healthChecks[0]: query definition not found for query gone in service a\n" +
                       file + ": 1 warning (--strict)\n");
  EXPECT_EQ(r.out, "");
  std::filesystem::remove_all(dir);
}

// Faults the plugin starts with but the schema forbids, and expressions
// that do not compile: each is named with its place, and check fails.
TEST(PlumaHostSpecE2E, CheckIsAsStrictAsTheSchema) {
  std::string dir = support::TempDir("host-spec");
  const std::string file = dir + "/strict.json";
  auto spec = [](const std::string& query, const std::string& auth = R"({"type":"none"})") {
    return R"({"services":["a"],"$defs":{"services":{"a":{"type":"rest","servers":["s"],"queries":["q"]}},
      "servers":{"s":{"url":"http://127.0.0.1:9","authMethods":["m"]}},"authMethods":{"m":)" + auth + R"(},
      "queries":{"q":)" + query + "}}}";
  };
  struct Case {
    std::string spec, fault;
  };
  const std::vector<Case> cases = {
      {spec(R"({"path":"/x","parsingOption":{"rootSelector":"items"}})"),
       "at $defs.queries.q.parsingOption: unknown member \"parsingOption\" (did you mean \"parsingOptions\"?)"},
      {spec(R"({"params":[{"key":"k","in":"cookie"}]})"),
       "at $defs.queries.q.params[0].in: \"cookie\" is not one of \"query\", \"path\", \"body\", \"header\""},
      {spec(R"({"pagination":{"strategy":"token"}})"),
       "at $defs.queries.q.pagination.strategy: error while validating the spec. unknown pagination strategy \"token\" "
       "for query q: \"offset\", \"page\", \"cursor\" or \"link_header\""},
      {spec(R"({"pagination":{"strategy":"cursor","cursorParam":"after","cursorSelector":"meta.("}})"),
       "at $defs.queries.q.pagination.cursorSelector: the cursor selector \"meta.(\" does not compile"},
      {spec(R"({"parsingOptions":{"rootSelector":"items["}})"),
       "at $defs.queries.q.parsingOptions.rootSelector: the root selector \"items[\" does not compile (S0207 at "
       "character 6): Unexpected end of expression"},
      {spec(R"({"parsingOptions":{"fieldOverrides":[{"name":"t","format":"datetime"}]}})"),
       "at $defs.queries.q.parsingOptions.fieldOverrides[0].format: \"datetime\" is not one of \"string\", \"number\", "
       "\"boolean\", \"timestamp\", \"timestamp_epoch\", \"timestamp_epoch_s\", \"json\""},
      {spec(R"({"parsingOptions":{"format":"table"}})"),
       "at $defs.queries.q.parsingOptions.format: \"table\" is not one of \"timeseries\""},
      // The loader refuses it too.
      {spec(R"({"method":"DELETE"})"), "at $defs.queries.q.method: error while validating the spec. unsupported method "
                                       "\"DELETE\" in query q: use GET, HEAD, POST, PUT or PATCH"},
      {spec(R"({"path":"/x"})", R"({"type":"token"})"),
       "at $defs.authMethods.m.type: \"token\" is not one of \"none\", \"basic\", \"bearer\", \"api_keys\", "
       "\"oauth2_client_credentials\""},
      {spec(R"({"params":[{"key":"ids","type":"array","itemType":"date"}]})"),
       "at $defs.queries.q.params[0].itemType: \"date\" is not one of \"string\", \"number\", \"boolean\", \"object\""},
      {spec(R"({"params":[{"name":"no key"}]})"), "at $defs.queries.q.params[0]: missing member \"key\""},
      {spec(R"({"errorHandler":{"errorSelector":"error.("}})"),
       "at $defs.queries.q.errorHandler.errorSelector: the error selector \"error.(\" does not compile"},
      {spec(R"({"pagination":{"strategy":"offset","totalSelector":"meta..total"}})"),
       "at $defs.queries.q.pagination.totalSelector: the total selector \"meta..total\" does not compile"},
      {spec(R"({"params":[{"key":"a"},{"key":"b","in":"query","expression":"$base64encode(a"}]})"),
       "at $defs.queries.q.params[1].expression: the expression of parameter b \"$base64encode(a\" does not compile "
       "(S0203 at character 15): Expected \")\" before end of expression"},
      {spec(R"({"params":[{"key":"ids","in":"query","explode":true}]})"),
       "at $defs.queries.q.params[0].explode: explode applies to \"array\" parameters only, not to \"string\""},
      {spec(R"({"params":[{"key":"a","expression":"b"},{"key":"b","default":"/{a}"}]})"),
       "at $defs.queries.q.params[0]: error while validating the spec. parameters of query q refer to each other in "
       "a cycle: a -> b -> a"},
      // A text with > is printed as it is written.
      {spec(R"({"parsingOptions":{"rootSelector":"items[price > ]"}})"),
       "at $defs.queries.q.parsingOptions.rootSelector: the root selector \"items[price > ]\" does not compile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_TRUE(support::WriteFile(file, c.spec));
    auto r = runHost({"spec", "check", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("spec file " + file + ": " + c.fault, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\n" + file + ": 1 fault\n"), std::string::npos) << r.err;
  }

  // Dot paths, JSONata with time macros and defaults holding > are sound.
  ASSERT_TRUE(support::WriteFile(file, spec(R"js({"params":[{"key":"f","in":"query","default":"a>b"}],
      "parsingOptions":{"rootSelector":"items.#.name"},
      "pagination":{"strategy":"offset","totalSelector":"meta.total","countSelector":"$count(items)"}})js")));
  auto r = runHost({"spec", "check", "--strict", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("      param f (string, in query, default \"a>b\")\n"), std::string::npos) << r.out;
  ASSERT_TRUE(support::WriteFile(file, spec(R"({"parsingOptions":{"rootSelector":"data[time > ${__from} and time < '${__to:date:iso}']"}})")));
  r = runHost({"spec", "check", "--strict", file});
  EXPECT_EQ(r.status, 0) << r.err;

  // The plugin itself still reads these specs leniently and starts with them.
  ASSERT_TRUE(support::WriteFile(file, spec(R"({"parsingOption":{},"params":[{"key":"k","in":"cookie"}],
      "pagination":{"strategy":"cursor","cursorSelector":"next","cursorParam":"after","cursorin":"query"},
      "parsingOptions":{"rootSelector":"items[",
      "fieldOverrides":[{"name":"t","format":"datetime"}]}})")));
  r = runHost({"--spec", file, "spec", "show"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"in\": \"cookie\""), std::string::npos) << r.out;
  std::filesystem::remove_all(dir);
}

// Nesting as deep as the JSON reader allows is checked, not a crash.
TEST(PlumaHostSpecE2E, CheckBearsDeepNesting) {
  std::string dir = support::TempDir("host-spec");
  const std::string file = dir + "/deep.json";
  const int depth = 9990;
  std::string deep = std::string(depth, '[') + std::string(depth, ']');
  std::string nested;
  for (int i = 0; i < depth; ++i) nested += R"({"a":)";
  nested += "1" + std::string(depth, '}');
  ASSERT_TRUE(support::WriteFile(file, R"({"services":["a"],"x":)" + nested + R"(,"$defs":{"services":{"a":{"queries":["q"]}},
      "queries":{"q":{"params":[{"key":"k","default":)" + deep + "}]}}}}"));
  auto r = runHost({"spec", "check", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "spec file " + file + ": at x: unknown member \"x\"\n" + file + ": 1 fault\n");
  std::filesystem::remove_all(dir);
}

// Every worked example passes the strict check.
TEST(PlumaHostSpecE2E, EveryExamplePassesTheStrictCheck) {
  const std::string examples = support::SourceDir() + "/examples/specs";
  size_t seen = 0;
  for (const auto& e : std::filesystem::directory_iterator(examples)) {
    if (e.path().extension() != ".json") continue;
    ++seen;
    SCOPED_TRACE(e.path().string());
    auto r = runHost({"spec", "check", "--strict", e.path().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind(e.path().string() + ": a sound spec", 0), 0u) << r.out;
  }
  EXPECT_GT(seen, 0u);
}

// Answers that are not JSON: a known response type passes, an unknown one
// or a delimiter of several characters is named with its place.
TEST(PlumaHostSpecE2E, CheckKnowsResponseTypes) {
  std::string dir = support::TempDir("host-spec");
  auto spec = [](const std::string& parsing) {
    return R"({"services":["a"],"$defs":{"services":{"a":{"type":"rest","servers":["s"],"queries":["q"]}},
      "servers":{"s":{"url":"http://127.0.0.1:9","authMethods":["none"]}},"authMethods":{"none":{"type":"none"}},
      "queries":{"q":{"path":"/export","parsingOptions":)" + parsing + "}}}}";
  };
  const std::string file = dir + "/spec.json";
  ASSERT_TRUE(support::WriteFile(file, spec(R"({"responseType":"csv","delimiter":";","header":false,"comment":"#"})")));
  auto r = runHost({"spec", "check", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(support::WriteFile(file, spec(R"({"responseType":"yaml","delimiter":";;"})")));
  r = runHost({"spec", "check", file});
  EXPECT_NE(r.err.find("at $defs.queries.q.parsingOptions.responseType: unknown response type \"yaml\""),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("at $defs.queries.q.parsingOptions.delimiter: the delimiter \";;\" is not one character"),
            std::string::npos)
      << r.err;
}

// A live member: a sound one passes; an interval below 1s or an unknown
// mode is named with its place.
TEST(PlumaHostSpecE2E, CheckKnowsLiveQueries) {
  std::string dir = support::TempDir("host-spec");
  auto spec = [](const std::string& live) {
    return R"({"services":["a"],"$defs":{"services":{"a":{"type":"rest","servers":["s"],"queries":["q"]}},
      "servers":{"s":{"url":"http://127.0.0.1:9","authMethods":["none"]}},"authMethods":{"none":{"type":"none"}},
      "queries":{"q":{"path":"/series","live":)" + live + "}}}}";
  };
  const std::string file = dir + "/spec.json";
  ASSERT_TRUE(support::WriteFile(file, spec(R"({"interval":"10s","mode":"replace"})")));
  auto r = runHost({"spec", "check", "--strict", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(support::WriteFile(file, spec(R"({"interval":"500ms","mode":"stream"})")));
  r = runHost({"spec", "check", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("at $defs.queries.q.live.interval: the live interval 500ms is shorter than 1s"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("at $defs.queries.q.live.mode: \"stream\" is not one of \"append\", \"replace\""),
            std::string::npos)
      << r.err;
  std::filesystem::remove_all(dir);
}

// Column order and flattening: shown in the summary, a bad flatten value
// is a fault, an override naming a nested member without flatten a warning.
TEST(PlumaHostSpecE2E, CheckKnowsColumnsAndFlatten) {
  std::string dir = support::TempDir("host-spec");
  auto spec = [](const std::string& parsing) {
    return R"({"services":["a"],"$defs":{"services":{"a":{"type":"rest","servers":["s"],"queries":["q"]}},
      "servers":{"s":{"url":"http://127.0.0.1:9","authMethods":["none"]}},"authMethods":{"none":{"type":"none"}},
      "queries":{"q":{"path":"/alerts","parsingOptions":)" + parsing + "}}}}";
  };
  const std::string file = dir + "/spec.json";
  const std::string head = file + ": a sound spec, 1 service, 1 server, 1 auth method, 1 query definition\n"
                                  "service a (rest)\n  server s: http://127.0.0.1:9; auth none (none)\n  queries:\n"
                                  "    q: GET /alerts\n";
  ASSERT_TRUE(support::WriteFile(file, spec(R"({"flatten":true,"columns":["labels.alertname","id"],
      "fieldOverrides":[{"name":"labels.priority","format":"number"}]})")));
  auto r = runHost({"spec", "check", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, head + "      flatten every level\n      columns first: labels.alertname, id\n");
  EXPECT_EQ(r.err, "");

  ASSERT_TRUE(support::WriteFile(file, spec(R"({"flatten":2})")));
  r = runHost({"spec", "check", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, head + "      flatten 2 levels\n");

  ASSERT_TRUE(support::WriteFile(file, spec(R"({"fieldOverrides":[{"name":"id"},{"name":"labels.alertname"}]})")));
  r = runHost({"spec", "check", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "warning: spec file " + file + ": at $defs.queries.q.parsingOptions.fieldOverrides[1].name: field "
                   "override labels.alertname names a nested member: set parsingOptions.flatten to make it a column\n");

  for (const auto& [bad, why] : std::vector<std::pair<std::string, std::string>>{
           {R"({"flatten":"yes"})", "cannot read string into field \"$defs.queries.q.parsingOptions.flatten\" of type "
                                    "boolean or number of levels"},
           {R"({"flatten":-1})", "cannot read number -1 into field \"$defs.queries.q.parsingOptions.flatten\": want "
                                 "true, false or a whole number of levels (0 or more)"},
           {R"({"columns":"id"})", "cannot read string into field \"$defs.queries.q.parsingOptions.columns\" of type list"},
       }) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(support::WriteFile(file, spec(bad)));
    r = runHost({"spec", "check", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
  }
  std::filesystem::remove_all(dir);
}

// Error handlers: shown in the summary; a body error selector that does
// not compile, or one of the wrong type, is a fault.
TEST(PlumaHostSpecE2E, CheckKnowsErrorHandlers) {
  std::string dir = support::TempDir("host-spec");
  std::string file = dir + "/errors.json";
  ASSERT_TRUE(support::WriteFile(file, R"({"services":["db"],"$defs":{
    "services":{"db":{"servers":["s"],"queries":["q"],"errorHandler":{"errorSelector":"error","bodyErrorSelector":"results.error"}}},
    "servers":{"s":{"url":"http://x"}},
    "queries":{"q":{"path":"/query","errorHandler":{"bodyErrorSelector":"results.error[0]"}}}}})"));
  auto r = runHost({"spec", "check", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, file + ": a sound spec, 1 service, 1 server, 0 auth methods, 1 query definition\n"
                          "service db\n"
                          "  server s: http://x\n"
                          "  errors: selector error, inside 2xx answers results.error\n"
                          "  queries:\n"
                          "    q: GET /query\n"
                          "      errors: inside 2xx answers results.error[0]\n");
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(support::WriteFile(file, R"({"services":["db"],"$defs":{
    "services":{"db":{"servers":["s"],"queries":["q"]}}, "servers":{"s":{"url":"http://x"}},
    "queries":{"q":{"path":"/query","errorHandler":{"bodyErrorSelector":"results["}}}}})"));
  r = runHost({"spec", "check", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("spec file " + file +
                            ": at $defs.queries.q.errorHandler.bodyErrorSelector: the body error selector \"results[\" "
                            "does not compile",
                        0),
            0u)
      << r.err;
  ASSERT_TRUE(support::WriteFile(file, R"({"services":["db"],"$defs":{"services":{"db":{"errorHandler":{"bodyErrorSelector":7}}}}})"));
  r = runHost({"spec", "check", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("at $defs.services.db.errorHandler.bodyErrorSelector: error parsing the plugin spec."), std::string::npos)
      << r.err;
  std::filesystem::remove_all(dir);
}

// Request shapes: headers, header parameters (a GET health check with one
// is fine) and every method pass; a body parameter of a method without a
// body, an API key location that means nothing and a header name that is
// no token (the query would fail) are warnings.
TEST(PlumaHostSpecE2E, CheckKnowsRequestShapes) {
  std::string dir = support::TempDir("host-spec");
  std::string file = dir + "/shapes.json";
  auto spec = [](const std::string& queries, const std::string& keys = R"([{"key":"u","in":"query"}])") {
    return R"({"services":["a"],"$defs":{"services":{"a":{"servers":["s"],"queries":["q"],"healthChecks":["q"]}},
      "servers":{"s":{"url":"http://x","authMethods":["k"]}},"authMethods":{"k":{"type":"api_keys","keys":)" +
           keys + R"(}},"queries":{)" + queries + "}}}";
  };
  ASSERT_TRUE(support::WriteFile(file, spec(R"("q":{"path":"/q","headers":{"Accept":"text/csv","X-S":{"value":"${v}","secret":true}},
      "params":[{"key":"X-Mode","in":"header"}]},
      "h":{"method":"head"},"p":{"method":"PUT","params":[{"key":"b","in":"body"}]},"x":{"method":"Patch"})")));
  auto r = runHost({"spec", "check", "--strict", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string w = "warning: spec file " + file + ": at ";
  ASSERT_TRUE(support::WriteFile(file, spec(R"("q":{"path":"/q","params":[{"key":"b","in":"body"}]})",
                                            R"([{"key":"u","in":"cookie"}])")));
  r = runHost({"spec", "check", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, w + "$defs.authMethods.k.keys[0].in: api key u goes in \"cookie\", which is neither \"header\" nor "
                       "\"query\": it is sent as a header\n" +
                       w + "$defs.queries.q.params[0].in: parameter b goes in the body, but a GET request has none: it "
                           "is sent nowhere\n");
  ASSERT_TRUE(support::WriteFile(file, spec(R"("q":{"path":"/q","headers":{"Bad Name":"x"}})")));
  r = runHost({"spec", "check", file});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, w + "$defs.queries.q.headers[\"Bad Name\"]: invalid header name \"Bad Name\"\n");
  std::filesystem::remove_all(dir);
}

TEST(PlumaHostSpecE2E, CheckListsEveryFaultWithItsPlace) {
  std::string dir = support::TempDir("host-spec");
  std::string bad = dir + "/bad.json";
  ASSERT_TRUE(support::WriteFile(bad, R"({"services":["echo","gone"],"$defs":{"services":{"echo":{"servers":["nowhere"],
    "queries":["missing"]}}}})"));
  auto r = runHost({"spec", "check", bad});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string v = ": error while validating the spec. ";
  EXPECT_EQ(r.err, "spec file " + bad + ": at $defs.services.echo.servers[0]" + v +
                       "definition not found for server id nowhere in service echo\n"
                       "spec file " + bad + ": at $defs.services.echo.queries[0]" + v +
                       "definition not found for query id missing in service echo\n"
                       "spec file " + bad + ": at services[1]" + v + "definition not found for service id gone\n" +
                       bad + ": 3 faults\n");

  ASSERT_TRUE(support::WriteFile(bad, "{\n\"services\": [\"a\",]\n}"));
  r = runHost({"spec", "check", bad});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("spec file " + bad + ": line 2, column 18: error parsing the plugin spec. ", 0), 0u) << r.err;

  r = runHost({"spec", "check", dir + "/absent.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "cannot read spec file " + dir + "/absent.json: No such file or directory\n");

  // A FIFO is refused at once, not waited on.
  const std::string fifo = dir + "/spec.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& args : {std::vector<std::string>{"spec", "check", fifo},
                           std::vector<std::string>{"--spec", fifo, "spec", "show"}}) {
    r = runHost(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cannot read spec file " + fifo + ": not a regular file\n");
  }
  std::filesystem::remove_all(dir);
}

TEST(PlumaHostSpecE2E, ShowPrintsTheSpecInForce) {
  // The embedded spec, with a server URL override applied.
  auto r = runHost({"spec", "show"}, {{"PLUMA_SERVER_URL_HTTPBIN", "http://127.0.0.1:1"}});
  EXPECT_EQ(r.status, 0) << r.err;
  // The source is named on standard error, which keeps standard output pure JSON.
  EXPECT_EQ(r.err, "spec in force: the embedded spec\n");
  EXPECT_NE(r.out.find("\"name\": \"Pluma\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"url\": \"http://127.0.0.1:1\""), std::string::npos) << r.out;

  std::string dir = support::TempDir("host-spec");
  ASSERT_TRUE(support::WriteFile(dir + "/sound.json", kSound));
  // The variable is set in both rounds and names the same file as --spec, so both must print the
  // same result.
  for (const auto& args : {std::vector<std::string>{"--spec", dir + "/sound.json", "spec", "show"},
                           std::vector<std::string>{"spec", "show"}}) {
    r = runHost(args, {{"PLUMA_SPEC_FILE", dir + "/sound.json"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "spec in force: " + dir + "/sound.json\n");
    EXPECT_EQ(r.out.rfind("{\n  \"name\": \"Checked\",\n  \"version\": \"1.2.3\",\n", 0), 0u) << r.out;
  }
  std::filesystem::remove_all(dir);
}

// A server URL password given by an override is never printed.
TEST(PlumaHostSpecE2E, ShowAndCheckMaskAServerURLPassword) {
  auto r = runHost({"spec", "show"}, {{"PLUMA_SERVER_URL_HTTPBIN", "http://urluser:URL-PASS-4f07@127.0.0.1:18080"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"url\": \"http://urluser:xxxxx@127.0.0.1:18080\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("URL-PASS-4f07"), std::string::npos) << r.out;

  std::string dir = support::TempDir("host-spec");
  ASSERT_TRUE(support::WriteFile(dir + "/sound.json", kSound));
  r = runHost({"spec", "check", dir + "/sound.json"},
              {{"PLUMA_SERVER_URL_LOCAL", "http://urluser:URL-PASS-4f07@127.0.0.1:18080"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  server local: http://urluser:xxxxx@127.0.0.1:18080; auth"), std::string::npos) << r.out;
  EXPECT_EQ((r.out + r.err).find("URL-PASS-4f07"), std::string::npos) << r.out << r.err;
  std::filesystem::remove_all(dir);
}

TEST(PlumaHostSpecE2E, SpecOptionRunsThePluginWithTheFile) {
  std::string why;
  auto echo = support::HttpbinServer::Start(&why);
  if (!echo) PLUMA_SKIP_WITHOUT_PEER() << why;
  std::string dir = support::TempDir("host-spec");
  ASSERT_TRUE(support::WriteFile(dir + "/sound.json", kSound));
  auto r = runHost({"--plugin", kPluma, "--spec", dir + "/sound.json", "query", "--service", "echo", "--param",
                    "word=spoken", "--params", R"({"ids":["4","2"]})", "--output", "csv"},
                   {{"PLUMA_SERVER_URL_LOCAL", echo->URL()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("spoken"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("executed: GET " + echo->URL() + "/get?word=spoken"), std::string::npos) << r.err;

  // A faulty file: the plugin does not start, and pluma-host shows why.
  ASSERT_TRUE(support::WriteFile(dir + "/bad.json", "{}"));
  r = runHost({"--plugin", kPluma, "--spec", dir + "/bad.json", "health"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("spec file " + dir + "/bad.json: at services: error while validating the spec. no services "
                       "defined in the plugin"),
            std::string::npos)
      << r.err;
  std::filesystem::remove_all(dir);
}

}  // namespace
