// Faults with their places: Load's first fault named where it is, and the
// collect-all check that lists every fault of a document.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/position.h"
#include "sdk/pluginspec/check.h"

namespace pluginspec {
namespace {

// An environment in which no variable is set, so that results depend on the document alone.
EnvLookup noEnv() {
  return [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
}

// A place takes one of two forms. Text that is not valid JSON has no members to name, so it gets a
// line and column; once the text parses, the place is the path of the member.
TEST(CheckTest, LoadNamesThePlaceOfItsFault) {
  struct Case {
    const char* name;
    std::string doc, where, message;
  };
  // In the first row the second line starts at offset 20 and the stray brace is at offset 30,
  // which gives column 30 - 20 + 1 = 11. The truncated text has 14 characters, so its fault lies
  // one past the end, at column 15. In the cycle row a uses b and b uses a, so the place is a, at
  // index 1; k is used by a but is not part of the cycle.
  const Case cases[] = {
      {"syntax on line 2", "{\"services\": [\"a\"],\n  \"name\": }", "line 2, column 11",
       "error parsing the plugin spec. invalid character '}' looking for beginning of value at offset 30"},
      {"truncated", "{\"services\": [", "line 1, column 15", "error parsing the plugin spec. unexpected end of JSON input"},
      {"wrong member type", R"({"$defs":{"queries":{"issues":{"params":[{},{},{"required":"yes"}]}}}})",
       "at $defs.queries.issues.params[2].required",
       "error parsing the plugin spec. cannot read string into field \"$defs.queries.issues.params[2].required\" of "
       "type boolean"},
      {"the document is a list", "[1]", "at the top level",
       "error parsing the plugin spec. cannot read array into field \"(root)\" of type Spec"},
      {"odd ids are quoted", R"({"services":["a b"],"$defs":{"services":{"a b":{"servers":["x"]}}}})",
       "at $defs.services[\"a b\"].servers[0]",
       "error while validating the spec. definition not found for server id x in service a b"},
      {"auth method of a server", R"({"services":["a"],"$defs":{"services":{"a":{"servers":["s"]}},
          "servers":{"s":{"authMethods":["none",""]}},"authMethods":{"none":{}}}})",
       "at $defs.servers.s.authMethods[1]",
       "error while validating the spec. empty auth method id found in the service a, server s"},
      {"a method that cannot be sent", R"({"services":["a"],"$defs":{"services":{"a":{"queries":["gone"]}},
          "queries":{"gone":{"method":"DELETE"}}}})",
       "at $defs.queries.gone.method",
       "error while validating the spec. unsupported method \"DELETE\" in query gone: use GET, HEAD, POST, PUT or PATCH"},
      {"parameters built from each other", R"({"services":["a"],"$defs":{"services":{"a":{}},"queries":{"q":{
          "params":[{"key":"k"},{"key":"a","expression":"$base64encode(b) & k"},{"key":"b","default":"x{a}"}]}}}})",
       "at $defs.queries.q.params[1]",
       "error while validating the spec. parameters of query q refer to each other in a cycle: a -> b -> a"},
      {"paging of a query no service lists", R"({"services":["a"],"$defs":{"services":{"a":{}},
          "queries":{"spare":{"pagination":{"strategy":"page"}}}}})",
       "at $defs.queries.spare.pagination.pageParam",
       "error while validating the spec. pagination \"page\" of query spare needs pageParam"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpecFault fault;
    auto spec = LoadPlaced(c.doc, noEnv(), &fault);
    ASSERT_FALSE(spec.ok());
    EXPECT_EQ(fault.where, c.where);
    EXPECT_EQ(fault.message, c.message);
    // The same message as Load gives.
    auto plain = Load(c.doc, noEnv());
    // LoadPlaced adds the place without altering the message, so callers of either function show
    // the same words.
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error().Message(), c.message);
  }
}

TEST(CheckTest, CheckAllListsEveryFault) {
  // Two wrong member types: both are listed, references are not checked yet.
  auto typed = CheckAll(R"({"services":["a"],"name":1,"$defs":{"queries":{"q":{"path":[],"method":"GET"}}}})");
  // Service a has no definition here, which a reference check would have listed as a third fault.
  // Two entries show that wrong types end the check before that stage.
  ASSERT_EQ(typed.size(), 2u);
  EXPECT_EQ(typed[0].where, "at name");
  EXPECT_EQ(typed[1].where, "at $defs.queries.q.path");

  // Every reference fault, in Validate's order; Validate reports the first.
  const char* doc = R"({"services":["a","","b","c"],"$defs":{
      "services":{"a":{"servers":["s","t"],"queries":["q","nope"]},"c":{"queries":[""]}},
      "servers":{"s":{"authMethods":["x"]}},"authMethods":{},"queries":{"q":{}}}})";
  auto refs = CheckAll(doc);
  std::vector<std::string> got;
  for (const auto& f : refs) got.push_back(f.where + ": " + f.message);
  const std::string v = "error while validating the spec. ";
  // The order follows the references: the auth methods of server s come before server t, then the
  // queries of service a, and only then the next entry of services. The place names the member
  // that holds the bad reference, while the message also tells by which service it was reached.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "at $defs.servers.s.authMethods[0]: " + v + "definition not found for auth method id x in service a, server s",
                     "at $defs.services.a.servers[1]: " + v + "definition not found for server id t in service a",
                     "at $defs.services.a.queries[1]: " + v + "definition not found for query id nope in service a",
                     "at services[1]: " + v + "invalid/empty spec id found in index 1",
                     "at services[2]: " + v + "definition not found for service id b",
                     "at $defs.services.c.queries[0]: " + v + "empty query id found in the service c",
                 }));
  auto first = Load(doc, noEnv());
  ASSERT_FALSE(first.ok());
  // Load stops at the first fault, so it must agree with the head of the full list. Changing the
  // order of the checks changes what Load reports.
  EXPECT_EQ(first.error().Message(), refs[0].message);

  EXPECT_TRUE(CheckAll(R"({"services":["a"],"$defs":{"services":{"a":{}}}})").empty());
}

// LaterFaults takes a spec that Load has already accepted; what it returns are settings that load
// but cannot have their effect.
TEST(CheckTest, LaterFaultsNamePagingThatCannotWork) {
  // Builds a spec with one query q and returns its findings as place and message. Both arguments
  // are spliced into the JSON text unescaped, so pagination must be a complete JSON object and
  // method must need no escaping.
  auto warnings = [](const std::string& pagination, const std::string& method) {
    auto spec = Load(R"({"services":["a"],"$defs":{"services":{"a":{}},"queries":{"q":{"method":")" + method +
                         R"(","pagination":)" + pagination + "}}}}",
                     noEnv());
    // ASSERT_TRUE cannot be used here, because it returns without a value and the lambda returns a
    // vector. The spec is therefore tested again before it is dereferenced.
    EXPECT_TRUE(spec.ok()) << spec.error().Message();
    std::vector<std::string> out;
    if (spec.ok())
      for (const auto& f : LaterFaults(*spec)) out.push_back(f.where + ": " + f.message);
    return out;
  };
  // The closing brace is left off on purpose, so that each case can end the object or first add
  // another member.
  const std::string body = R"({"strategy":"cursor","cursorSelector":"next","cursorParam":"after","cursorIn":"body")";
  EXPECT_EQ(warnings(body + "}", "GET"),
            std::vector<std::string>{"at $defs.queries.q.pagination.cursorIn: the pagination cursor of query q goes in "
                                     "the JSON body, but the request has none"});
  // The method is matched without regard to letter case: lower-case post has a body that can carry
  // the cursor.
  EXPECT_TRUE(warnings(body + "}", "post").empty());
  // POST removes the finding about the body, which leaves the unused totalHeader as the only one.
  EXPECT_EQ(warnings(body + R"(,"totalHeader":"X-Total-Count"})", "POST"),
            std::vector<std::string>{
                "at $defs.queries.q.pagination.totalHeader: totalHeader of query q is not used by pagination \"cursor\""});
  // The same header is accepted with the page strategy, so the finding depends on the strategy and
  // not on the member alone.
  EXPECT_TRUE(warnings(R"({"strategy":"page","pageParam":"p","totalHeader":"X-Total-Count"})", "GET").empty());
}

TEST(CheckTest, PositionsCountLinesAndCharacters) {
  EXPECT_EQ(json::PositionOf("ab\ncd", 4).line, 2u);
  EXPECT_EQ(json::PositionOf("ab\ncd", 4).column, 2u);
  // "é" is one character of two bytes.
  EXPECT_EQ(json::PositionOf("\"\xc3\xa9x", 4).column, 4u);
  // An offset beyond the text is cut to its end: three characters, so column 4.
  EXPECT_EQ(json::PositionOf("abc", 99).column, 4u);
  EXPECT_EQ(json::SyntaxErrorOffset("{\"a\": 1}"), std::nullopt);
  // A complete value followed by more text is still an error, placed at the first extra character
  // and not at the space before it: the brace is at 7, the space at 8 and x at 9.
  EXPECT_EQ(json::SyntaxErrorOffset("{\"a\": 1} x"), 9u);
}

}  // namespace
}  // namespace pluginspec
