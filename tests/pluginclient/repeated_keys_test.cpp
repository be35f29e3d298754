// Filters json-server (npm) answers by repeated keys, through
// Client::QueryData: a query string written in the path is kept and merged
// with the parameters, and a list sent with explode is one id=... pair per
// item, which json-server reads as "any of these"; joined with commas
// (id=1%2C3) it matches nothing.
#include <gtest/gtest.h>

#include "connector_test_util.h"
#include "support/json_server.h"
#include "support/missing_peer.h"

namespace pluginclient::testing {
namespace {

std::string spec(const std::string& base) {
  std::string s = R"({
  "name": "Repeated keys", "services": ["db"],
  "$defs": {
    "services": {"db": {"name": "Db", "type": "rest", "servers": ["s"], "queries": ["exploded", "joined"]}},
    "servers": {"s": {"name": "S", "url": "BASE"}},
    "queries": {
      "exploded": {"path": "/items?_sort=id&_order=desc",
                   "params": [{"key": "id", "type": "array", "in": "query", "explode": true}],
                   "parsingOptions": {"rootSelector": "rows"}},
      "joined": {"path": "/items?_sort=id",
                 "params": [{"key": "id", "type": "array", "in": "query"}],
                 "parsingOptions": {"rootSelector": "rows"}}
    }
  }
})";
  s.replace(s.find("BASE"), 4, base);
  return s;
}

TEST(RepeatedKeysTest, ExplodedListsAreOnePairPerItem) {
  std::string why;
  auto server = support::JsonServer::Start(
      R"({"items":[{"id":1,"name":"a"},{"id":2,"name":"b"},{"id":3,"name":"c"}]})", &why);
  if (!server) PLUMA_SKIP_WITHOUT_PEER() << why;
  auto client = Build(spec(server->URL()), "{}");
  ASSERT_TRUE(client);

  auto exploded = RunQuery(*client, R"({"queryType":"exploded","params":{"id":["1","3"]}})");
  ASSERT_EQ(ErrorText(exploded), "");
  ASSERT_EQ(exploded.Frames.size(), 1u);
  const auto& f = *exploded.Frames[0];
  ASSERT_TRUE(f.Meta);
  EXPECT_EQ(f.Meta->ExecutedQueryString, server->URL() + "/items?_order=desc&_sort=id&id=1&id=3");
  ASSERT_EQ(f.Rows(), 2u);
  EXPECT_EQ(Cell(exploded, "name"), "c");

  auto joined = RunQuery(*client, R"({"queryType":"joined","params":{"id":["1","3"]}})");
  ASSERT_EQ(ErrorText(joined), "");
  size_t rows = 0;
  for (const auto& frame : joined.Frames) rows += frame ? frame->Rows() : 0;
  EXPECT_EQ(rows, 0u);
}

}  // namespace
}  // namespace pluginclient::testing
