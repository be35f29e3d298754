// pluma-jsonata as a user runs it: expression, files or standard input
// with one or more JSON documents, exit status and both output streams.
#include <gtest/gtest.h>

#include <filesystem>

#include "plugin_process.h"
#include "support/built_executable.h"
#include "support/peers.h"

namespace {

struct Case {
  std::vector<std::string> args;  // "@a" / "@b" name the two input files
  std::string stdinText;
  int exit;
  std::string out;
  std::string errHas;
};

TEST(PlumaJsonataCli, Table) {
  std::string dir = support::TempDir("pluma-jsonata-cli");
  support::WriteFile(dir + "/a.json", R"({"n": 1} {"n": 2})");
  support::WriteFile(dir + "/b.json", "{\"n\": 3}\n{\"n\": 4}\n");
  const Case cases[] = {
      {{"n * 10"}, R"({"n": 5})", 0, "50\n", ""},
      // Several documents, one per line or concatenated, like jq.
      {{"n"}, "{\"n\":1}\n{\"n\":2}\n[3]\n\"s\" 7 true null\n", 0, "1\n2\n", ""},
      {{"$"}, "[1]{\"a\":\"}{\"}\"x\" 2", 0, "[1]\n{\"a\":\"}{\"}\n\"x\"\n2\n", ""},
      {{"n", "@a", "@b"}, "", 0, "1\n2\n3\n4\n", ""},
      {{"n", "@a", "-"}, R"({"n": 9})", 0, "1\n2\n9\n", ""},
      {{"1 + 1"}, "", 0, "2\n", ""},
      {{"$x", "--bindings", R"({"x": [1]})"}, "", 0, "[1]\n", ""},
      // An index into a member some records lack selects nothing for them.
      {{"$count(r.t[0])"}, R"({"r":[{"t":[1]},{"x":1},{"t":[2]},{"t":[]}]})", 0, "2\n", ""},
      // Errors: code, message, the expression and a caret at the position.
      {{"foo(("}, "", 1, "", "S0207: Unexpected end of expression\n  foo((\n      ^\n"},
      {{"a +\n  ]"}, "", 1, "", "\n    ]\n    ^\n"},
      {{"$sum(\"a\")"}, "{}", 1, "", "stdin document 1 (line 1, column 1): T0412: Argument 1 of function \"sum\""},
      {{"n"}, "{\"n\": 1}\n{\"n\": }\n", 1, "1\n", "stdin document 2 (line 2, column 1): input is not JSON"},
      {{"n", dir + "/missing.json"}, "", 1, "", "cannot read"},
      {{"--depth", "x", "n"}, "", 2, "", "--depth"},
      {{}, "", 2, "", "EXPR is required"},
      {{"--", "-1"}, "", 0, "-1\n", ""},
      // Answers that are not JSON, converted as the connector converts them.
      {{"--input", "csv", "$[n > 1].name"}, "n,name\n1,a\n2,\"b, c\"\n", 0, "\"b, c\"\n", ""},
      {{"--input", "tsv", "$count($)"}, "a\tb\n1\t2\n3\t4\n", 0, "2\n", ""},
      {{"--input", "ndjson", "e.k"}, "{\"e\":{\"k\":1}}\n\n{\"e\":{\"k\":2}}\n", 0, "1\n2\n", ""},
      {{"--input", "ndjson", "e"}, "{\"e\":1}\n{\"e\":\n", 1, "", "stdin: input is not ndjson: invalid ndjson on line 2"},
      {{"--input", "xml", "r.i[`@n` = '2']"}, "<r><i n=\"1\"/><i n=\"2\">x</i></r>", 0, "{\"@n\":\"2\",\"#text\":\"x\"}\n", ""},
      {{"--input", "xml", "--xml-row-path", "//i", "$count($)"}, "<r><i/><i/><i/></r>", 0, "3\n", ""},
      {{"--input", "yaml", "a"}, "", 2, "", "--input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(a == "@a" ? dir + "/a.json" : a == "@b" ? dir + "/b.json" : a);
    support::WriteFile(dir + "/stdin", c.stdinText);
    plumahost::LaunchOptions o;
    o.args = args;
    o.withCookie = false;
    o.stdinPath = dir + "/stdin";
    plumahost::PluginProcess p(support::BuiltExecutable("tools/pluma-jsonata/pluma-jsonata"), std::move(o));
    EXPECT_EQ(p.WaitExit(std::chrono::seconds(30)), c.exit) << p.Stderr();
    EXPECT_EQ(p.Stdout(), c.out);
    EXPECT_NE(p.Stderr().find(c.errHas), std::string::npos) << p.Stderr();
  }
  plumahost::LaunchOptions help;
  help.args = {"--help"};
  help.withCookie = false;
  plumahost::PluginProcess p(support::BuiltExecutable("tools/pluma-jsonata/pluma-jsonata"), std::move(help));
  EXPECT_EQ(p.WaitExit(std::chrono::seconds(30)), 0);
  EXPECT_NE(p.Stdout().find("FILE"), std::string::npos) << p.Stdout();
  std::filesystem::remove_all(dir);
}

}  // namespace
