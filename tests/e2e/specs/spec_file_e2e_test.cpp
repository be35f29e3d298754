// PLUMA_SPEC_FILE through the real executable: a good file replaces the
// embedded spec (queries, editor routes, server URL overrides); a bad one
// stops the process before the handshake with one line naming the file,
// the place of the fault and the loader's message.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "e2e/specs/spec_plugin.h"
#include "support/missing_peer.h"
#include "support/peers.h"

namespace {

const char* kEchoSpec = R"({
  "$schema": "../spec.schema.json",
  "name": "File spec",
  "services": ["echo"],
  "$defs": {
    "services": {
      "echo": { "name": "Echo", "type": "rest", "servers": ["local"], "queries": ["args"], "healthChecks": ["args"] }
    },
    "servers": { "local": { "name": "Local echo", "url": "http://127.0.0.1:9", "authMethods": ["none"] } },
    "authMethods": { "none": { "type": "none" } },
    "queries": {
      "args": {
        "name": "Arguments",
        "path": "/get",
        "params": [ { "key": "word", "type": "string", "in": "query", "default": "hello" } ],
        "parsingOptions": { "rootSelector": "$.args" }
      }
    }
  }
})";

TEST(SpecFileE2E, AFileSpecReplacesTheEmbeddedOne) {
  std::string why;
  auto echo = support::HttpbinServer::Start(&why);
  if (!echo) PLUMA_SKIP_WITHOUT_PEER() << why;
  std::string dir = support::TempDir("spec-file");
  ASSERT_TRUE(support::WriteFile(dir + "/spec.json", kEchoSpec));
  // The file's server is overridden like an embedded one.
  spece2e::SpecPlugin plugin(dir + "/spec.json", {{"PLUMA_SERVER_URL_LOCAL", echo->URL()}});
  ASSERT_TRUE(plugin.started()) << plugin.Stderr();

  auto a = plugin.Query(R"({"params":{"word":"from-a-file"}})");
  ASSERT_EQ(a.error, "") << plugin.Stderr();
  ASSERT_EQ(a.frames.size(), 1u);
  EXPECT_EQ(a.frames[0].executedQuery, echo->URL() + "/get?word=from-a-file");
  const json::Array* word = a.frames[0].column("word");
  ASSERT_NE(word, nullptr);
  EXPECT_EQ(spece2e::Text((*word)[0]), "\"from-a-file\"");

  // The editors see the file's spec; the embedded services are gone.
  auto ping = plugin.Resource("GET", "/ping");
  EXPECT_EQ(ping.body, R"({"message":"pong from File spec"})");
  auto forQueries = plugin.Resource("GET", "/spec/query");
  EXPECT_NE(forQueries.body.find(R"("services":["echo"])"), std::string::npos) << forQueries.body;
  EXPECT_EQ(forQueries.body.find("httpbin"), std::string::npos) << forQueries.body;
  auto def = plugin.Resource("GET", "/spec/query/args");
  EXPECT_NE(def.body.find(R"("key":"word")"), std::string::npos) << def.body;

  auto [status, message] = plugin.Health();
  EXPECT_EQ(status, 1) << message;
  EXPECT_EQ(message, "health check succeeded for 'Arguments' query");
  // The start names the file it loaded.
  EXPECT_NE(plugin.Stderr().find(R"("@message":"plugin spec loaded")"), std::string::npos) << plugin.Stderr();
  EXPECT_NE(plugin.Stderr().find(R"("file":")" + dir + R"(/spec.json","name":"File spec","services":1)"),
            std::string::npos);
  std::filesystem::remove_all(dir);
}

// A password in a server URL (from the spec or an override) or in a token
// URL is used for the requests but never shown: not by the editor routes,
// not in the executed URL, not in the log.
// Nor the value of a header the spec marks secret.
TEST(SpecFileE2E, EditorRoutesNeverShowAURLPassword) {
  std::string why;
  auto echo = support::HttpbinServer::Start(&why);
  if (!echo) PLUMA_SKIP_WITHOUT_PEER() << why;
  const std::string spec = R"({"name":"pw","services":["echo"],"$defs":{
    "services":{"echo":{"type":"rest","servers":["local","other"],"queries":["args"]}},
    "servers":{"local":{"url":"http://127.0.0.1:9","authMethods":["none","oauth"]},
               "other":{"url":"http://spec-user:SPEC-PASS-51d2@127.0.0.1:9","authMethods":["none"]}},
    "authMethods":{"none":{"type":"none"},
                   "oauth":{"type":"oauth2_client_credentials","tokenUrl":"http://tok:TOKEN-PASS-93ab@127.0.0.1:9/token"}},
    "queries":{"args":{"path":"/get","params":[{"key":"w","in":"query","default":"x"}],
                       "headers":{"X-Session":{"value":"HEADER-SECRET-77c1","secret":true}},
                       "parsingOptions":{"rootSelector":"$.args"}}}}})";
  std::string dir = support::TempDir("spec-url-password");
  ASSERT_TRUE(support::WriteFile(dir + "/spec.json", spec));
  const std::string url = "http://urluser:URL-PASS-4f07@127.0.0.1:" + std::to_string(echo->port());
  spece2e::SpecPlugin plugin(dir + "/spec.json", {{"PLUMA_SERVER_URL_LOCAL", url}});
  ASSERT_TRUE(plugin.started()) << plugin.Stderr();
  auto a = plugin.Query("{}");
  ASSERT_EQ(a.error, "") << plugin.Stderr();
  ASSERT_EQ(a.frames.size(), 1u);
  EXPECT_EQ(a.frames[0].executedQuery, "http://urluser:xxxxx@127.0.0.1:" + std::to_string(echo->port()) + "/get?w=x");
  auto config = plugin.Resource("GET", "/spec/config");
  EXPECT_EQ(config.code, 200);
  EXPECT_NE(config.body.find(R"("url":"http://urluser:xxxxx@127.0.0.1:)"), std::string::npos) << config.body;
  EXPECT_NE(config.body.find(R"("url":"http://spec-user:xxxxx@127.0.0.1:9")"), std::string::npos) << config.body;
  EXPECT_NE(config.body.find(R"("tokenUrl":"http://tok:xxxxx@127.0.0.1:9/token")"), std::string::npos)
      << config.body;
  for (const char* path : {"/spec/config", "/spec/query", "/spec/query/args", "/spec", "/ping"}) {
    const std::string body = plugin.Resource("GET", path).body;
    for (const char* secret : {"URL-PASS-4f07", "SPEC-PASS-51d2", "TOKEN-PASS-93ab", "HEADER-SECRET-77c1"})
      EXPECT_EQ(body.find(secret), std::string::npos) << path << ": " << body;
  }
  EXPECT_EQ(plugin.Stderr().find("URL-PASS-4f07"), std::string::npos) << plugin.Stderr();
  std::filesystem::remove_all(dir);
}

// Each bad file: the process exits 1 before the handshake, and standard
// error holds exactly one line with the file, the place and the fault.
TEST(SpecFileE2E, ABadFileStopsTheStartWithOneLine) {
  std::string dir = support::TempDir("spec-file-bad");
  struct Case {
    std::string name, content, line;
  };
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  const Case cases[] = {
      {"missing.json", "", "cannot read spec file " + dir + "/missing.json: No such file or directory"},
      {"syntax.json", "{\n  \"name\": \"x\",\n  oops\n}",
       "spec file " + dir + "/syntax.json: line 3, column 3: error parsing the plugin spec. invalid character 'o' "
       "looking for beginning of object key string at offset 19"},
      {"type.json",
       R"({"services":["a"],"$defs":{"queries":{"issues":{"params":[{},{},{"key":7}]}}}})",
       "spec file " + dir + "/type.json: at $defs.queries.issues.params[2].key: error parsing the plugin spec. "
       "cannot read number into field \"$defs.queries.issues.params[2].key\" of type string"},
      {"refs.json",
       R"({"services":["a","b"],"$defs":{"services":{"a":{}},"servers":{},"authMethods":{},"queries":{}}})",
       "spec file " + dir + "/refs.json: at services[1]: error while validating the spec. "
       "definition not found for service id b"},
      {"empty.json", R"({"name":"nothing"})",
       "spec file " + dir + "/empty.json: at services: error while validating the spec. no services defined in the plugin"},
      {"latin1.json", "{\"name\": \"caf\xe9\"}",
       "spec file " + dir + "/latin1.json: line 1, column 14: error parsing the plugin spec. invalid UTF-8"},
      {"deep.json", deep, "spec file " + dir + "/deep.json: line 1, column 10001: error parsing the plugin spec. "
                          "exceeded max depth of 10000 nested arrays and objects at offset 10000"},
      {"directory", "", "cannot read spec file " + dir + "/directory: Is a directory"},
  };
  std::filesystem::create_directory(dir + "/directory");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.content.empty()) {
      ASSERT_TRUE(support::WriteFile(dir + "/" + c.name, c.content));
    }
    std::string err = spece2e::FailingStart(dir + "/" + c.name);
    // One line: the plain start-up logger's "YYYY/MM/DD HH:MM:SS " and the text.
    ASSERT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    ASSERT_GT(err.size(), 20u);
    EXPECT_EQ(err.substr(20, err.size() - 21).substr(0, c.line.size()), c.line) << err;
  }
  std::filesystem::remove_all(dir);
}

// A file far beyond any real spec is refused without being read whole.
TEST(SpecFileE2E, HugeFilesAreRefused) {
  std::string dir = support::TempDir("spec-file-huge");
  std::string huge = dir + "/huge.json";
  ASSERT_TRUE(support::WriteFile(huge, "{"));
  ASSERT_EQ(truncate(huge.c_str(), off_t{100} << 20), 0);
  std::string err = spece2e::FailingStart(huge);
  EXPECT_NE(err.find("spec file " + huge + " is larger than 67108864 bytes"), std::string::npos) << err;
  std::filesystem::remove_all(dir);
}

// Anything but a regular file (a FIFO nobody writes to, a device that never
// ends) is refused at once: opening or reading it would hold the start.
TEST(SpecFileE2E, AnythingButARegularFileIsRefusedWithoutBlocking) {
  std::string dir = support::TempDir("spec-file-fifo");
  const std::string fifo = dir + "/spec.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    std::string err = spece2e::FailingStart(path);
    ASSERT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    ASSERT_GT(err.size(), 20u);
    EXPECT_EQ(err.substr(20), "cannot read spec file " + path + ": not a regular file\n");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
