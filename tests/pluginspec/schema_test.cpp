// The spec schema (schema/spec.schema.json) checked by an independent
// validator: every worked example and the embedded spec conform, and specs
// the loader refuses are refused by the schema as well.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sdk/pluginspec/load.h"

#include "support/missing_peer.h"

namespace pluginspec {
namespace {

namespace fs = std::filesystem;

// Root of the source tree, from PLUMA_SOURCE_DIR; without it the paths are relative to the working
// directory, so the tests must then run from the root.
std::string sourceDir() {
  const char* src = std::getenv("PLUMA_SOURCE_DIR");
  return src ? src : ".";
}

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string and no
// error here.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A lookup that finds no variable, so a Load result cannot depend on the environment of the
// machine running the tests.
EnvLookup noEnv() {
  return [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
}

// One verdict line per file ("valid" or "invalid ..."); empty with a skip
// reason when node or ajv is missing.
std::vector<std::string> schemaVerdicts(const std::vector<std::string>& files, std::string* skip) {
  std::string modules = sourceDir() + "/tests/node/node_modules";
  // Both tools are probed first, so that a missing one becomes a skip reason rather than a failed
  // check.
  if (std::system("node --version > /dev/null 2>&1") != 0) {
    *skip = "node is not installed";
    return {};
  }
  if (!fs::exists(modules + "/ajv")) {
    *skip = "ajv is not installed in " + modules + " (scripts/install-node-deps.sh)";
    return {};
  }
  // The single quotes keep paths with spaces in one shell argument; a path must not hold a single
  // quote itself. The order is script, schema, then the files, and callers match verdicts to files
  // by that order.
  std::string cmd = "SPEC_NODE_MODULES='" + modules + "' node '" + sourceDir() +
                    "/tests/pluginspec/spec_schema_check.js' '" + sourceDir() + "/schema/spec.schema.json'";
  for (const auto& f : files) cmd += " '" + f + "'";
  std::vector<std::string> lines;
  FILE* p = popen(cmd.c_str(), "r");
  // No skip reason is set here, so the caller's comparison of sizes fails instead of the test
  // being skipped.
  if (!p) return lines;
  std::string all;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, got);
  // Refused specs are reported on standard output with exit status 0; any other status means the
  // checker itself failed. Only standard output is captured in the message.
  EXPECT_EQ(pclose(p), 0) << "the schema check failed: " << all;
  std::istringstream in(all);
  // getline drops the line ends, so "valid" can be compared exactly and a final newline adds no
  // empty verdict.
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The loader is checked before the schema, so that half of the test still runs where node or ajv
// is missing.
TEST(SpecSchema, ExamplesAndTheEmbeddedSpecConform) {
  std::vector<std::string> files = {sourceDir() + "/src/pkg/spec.json"};
  for (const auto& e : fs::directory_iterator(sourceDir() + "/examples/specs"))
    if (e.path().extension() == ".json") files.push_back(e.path().string());
  // Directory order is unspecified, so the examples are sorted for a stable run; starting at
  // begin() + 1 leaves the embedded spec in front.
  std::sort(files.begin() + 1, files.end());
  ASSERT_GE(files.size(), 5u) << "the embedded spec and four examples";
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    auto spec = Load(readFile(f), noEnv());
    // The message is evaluated only when the expectation fails, so error() is not called on a good
    // spec.
    EXPECT_TRUE(spec.ok()) << spec.error().Message();
    // The examples point editors at the schema.
    if (f.find("/examples/") != std::string::npos) {
      // This is a plain text search, so the spacing must match too. From examples/specs, two
      // levels up is the source root.
      EXPECT_NE(readFile(f).find(R"("$schema": "../../schema/spec.schema.json")"), std::string::npos);
    }
  }
  std::string skip;
  auto verdicts = schemaVerdicts(files, &skip);
  if (!skip.empty()) PLUMA_SKIP_WITHOUT_PEER() << skip;
  // Must stop the test on a mismatch, because the loop below indexes both vectors with the same i.
  ASSERT_EQ(verdicts.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(verdicts[i], "valid") << files[i];
}

TEST(SpecSchema, SpecsTheLoaderRefusesTheSchemaRefuses) {
  // A fragment without outer braces, appended after a "services" member or used alone. These
  // definitions are sound, so only the services list can be at fault.
  const std::string defs = R"("$defs":{"services":{"a":{"servers":["s"],"queries":["q"]}},
      "servers":{"s":{"url":"http://x","authMethods":["none"]}},"authMethods":{"none":{"type":"none"}},
      "queries":{"q":{"path":"/x"}}})";
  // Puts a pagination object into an otherwise sound spec. The four closing braces end q, queries,
  // $defs and the document, in that order.
  auto paged = [](const std::string& pagination) {
    return R"({"services":["a"],"$defs":{"services":{"a":{"servers":["s"],"queries":["q"]}},
      "servers":{"s":{"url":"http://x","authMethods":["none"]}},"authMethods":{"none":{"type":"none"}},
      "queries":{"q":{"path":"/x","pagination":)" + pagination + "}}}}";
  };
  const std::string validating = "error while validating the spec. ";
  // loadError is the loader's whole message, which shows that the document fails for the intended
  // reason. For the schema only the refusal is checked, not its wording.
  struct Case {
    const char* name;
    std::string doc;
    std::string loadError;
  };
  // Two stages of loading show in the messages: a wrong JSON type stops at "error parsing", with
  // the path of the field, while a well-typed document with bad content reaches "error while
  // validating". So maxPages 1.5 is a parsing error, and an empty id a validating one.
  const Case cases[] = {
      {"an unknown paging strategy", paged(R"({"strategy":"token"})"),
       validating + R"(unknown pagination strategy "token" for query q: "offset", "page", "cursor" or "link_header")"},
      {"paging without a strategy", paged(R"({"maxPages":3})"),
       validating + R"(unknown pagination strategy "" for query q: "offset", "page", "cursor" or "link_header")"},
      {"page numbers without their parameter", paged(R"({"strategy":"page","pageSize":20})"),
       validating + R"(pagination "page" of query q needs pageParam)"},
      {"cursors without a selector", paged(R"({"strategy":"cursor","cursorParam":"after"})"),
       validating + R"(pagination "cursor" of query q needs cursorSelector)"},
      {"cursors without a parameter", paged(R"({"strategy":"cursor","cursorSelector":"next"})"),
       validating + R"(pagination "cursor" of query q needs cursorParam)"},
      {"cursors in a header", paged(R"({"strategy":"cursor","cursorSelector":"next","cursorParam":"after","cursorIn":"header"})"),
       validating + R"(unknown cursorIn "header" for query q: "query" or "body")"},
      {"no services", R"({"services":[],)" + defs + "}", "error while validating the spec. no services defined in the plugin"},
      {"services missing", "{" + defs + "}", "error while validating the spec. no services defined in the plugin"},
      {"empty service id", R"({"services":["a",""],)" + defs + "}",
       "error while validating the spec. invalid/empty spec id found in index 1"},
      {"empty server id", R"({"services":["a"],"$defs":{"services":{"a":{"servers":[""]}}}})",
       "error while validating the spec. empty server id found in the service a"},
      {"empty auth method id",
       R"({"services":["a"],"$defs":{"services":{"a":{"servers":["s"]}},"servers":{"s":{"authMethods":[""]}}}})",
       "error while validating the spec. empty auth method id found in the service a, server s"},
      {"empty query id", R"({"services":["a"],"$defs":{"services":{"a":{"queries":[""]}}}})",
       "error while validating the spec. empty query id found in the service a"},
      {"services is not a list", R"({"services":"a",)" + defs + "}",
       "error parsing the plugin spec. cannot read string into field \"services\" of type list"},
      {"a parameter key that is a number",
       R"({"services":["a"],"$defs":{"services":{"a":{}},"queries":{"q":{"params":[{"key":5}]}}}})",
       "error parsing the plugin spec. cannot read number into field \"$defs.queries.q.params[0].key\" of type string"},
      {"a fractional page limit",
       R"({"services":["a"],"$defs":{"services":{"a":{}},"queries":{"q":{"pagination":{"strategy":"offset","maxPages":1.5}}}}})",
       "error parsing the plugin spec. cannot read number 1.5 into field \"$defs.queries.q.pagination.maxPages\" of "
       "type integer"},
  };
  // The process id keeps test processes running at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("pluma-schema-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<std::string> files;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto spec = Load(cases[i].doc, noEnv());
    ASSERT_FALSE(spec.ok());
    EXPECT_EQ(spec.error().Message(), cases[i].loadError);
    // Files are named and pushed by case index, so verdict i belongs to cases[i].
    files.push_back((dir / (std::to_string(i) + ".json")).string());
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // node reads it.
    std::ofstream(files.back(), std::ios::binary) << cases[i].doc;
  }
  std::string skip;
  auto verdicts = schemaVerdicts(files, &skip);
  // Removed as soon as the verdicts are in, ahead of the skip and the assertion that can end the
  // test.
  fs::remove_all(dir);
  if (!skip.empty()) PLUMA_SKIP_WITHOUT_PEER() << skip;
  ASSERT_EQ(verdicts.size(), files.size());
  // rfind with position 0 matches only at the start: "invalid ..." gives 0, whereas "valid" gives
  // npos and fails.
  for (size_t i = 0; i < files.size(); ++i)
    EXPECT_EQ(verdicts[i].rfind("invalid", 0), 0u) << cases[i].name << ": " << verdicts[i];
}

}  // namespace
}  // namespace pluginspec
