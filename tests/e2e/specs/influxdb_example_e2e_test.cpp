// examples/specs/influxdb.json through the real executable against a local
// InfluxDB server with authentication on: a ping that answers 204 is a
// healthy service, the points come back as rows, an error the database
// reports inside a 200 answer fails the query, and a 400 or 401 keeps its
// status and the database's own message.
#include <gtest/gtest.h>

#include "e2e/specs/spec_plugin.h"
#include "support/influxdb.h"
#include "support/missing_peer.h"

namespace {

constexpr int64_t kPointMs = 1704067200000;  // 2024-01-01T00:00:00Z

TEST(InfluxdbExample, AnswersAndErrorsAsTheDatabaseGivesThem) {
  std::string why;
  auto influx = support::InfluxServer::Start(&why, "admin", "s3cret");
  if (!influx) PLUMA_SKIP_WITHOUT_PEER() << why;
  spece2e::SpecPlugin plugin(support::SourceDir() + "/examples/specs/influxdb.json",
                             {{"PLUMA_SERVER_URL_INFLUXDB", influx->URL()}});
  ASSERT_TRUE(plugin.started()) << plugin.Stderr();
  const std::string auth = " -u admin:s3cret '" + influx->URL();
  ASSERT_TRUE(support::Run("curl -sf -o /dev/null -XPOST" + auth + "/query' --data-urlencode 'q=CREATE DATABASE telegraf'"));
  ASSERT_TRUE(support::Run("printf 'cpu value=1 " + std::to_string(kPointMs) + "\\ncpu value=3 " +
                           std::to_string(kPointMs + 10000) + "\\n' | curl -sf -o /dev/null -XPOST" + auth +
                           "/write?db=telegraf&precision=ms' --data-binary @-"));
  const std::string settings = R"({"services":{"influxdb":{"auth":{"id":"basic","username":"admin"}}}})";
  plugin.Settings(settings, {{"influxdb.password", "s3cret"}});

  auto [status, message] = plugin.Health();
  EXPECT_EQ(status, 1) << message;
  EXPECT_EQ(message, "health check succeeded for 'Ping' query");

  // The default statement over the time range: one mean per minute.
  {
    auto a = plugin.Query(R"({"queryType":"select"})", kPointMs - 60000, kPointMs + 59999);
    ASSERT_EQ(a.error, "") << plugin.Stderr();
    ASSERT_EQ(a.frames.size(), 1u);
    const auto& f = a.frames[0];
    EXPECT_NE(f.executedQuery.find("db=telegraf"), std::string::npos) << f.executedQuery;
    EXPECT_NE(f.executedQuery.find("time+%3E%3D+" + std::to_string(kPointMs - 60000) + "ms"), std::string::npos)
        << f.executedQuery;
    ASSERT_EQ(f.rows(), 2u);
    EXPECT_EQ(f.fieldType("time"), "time");
    EXPECT_EQ(spece2e::Text((*f.column("value"))[1]), "2");
  }
  {
    auto a = plugin.Query(R"({"queryType":"measurements"})");
    ASSERT_EQ(a.error, "");
    ASSERT_EQ(a.frames.size(), 1u);
    EXPECT_EQ(spece2e::Text((*a.frames[0].column("name"))[0]), "\"cpu\"");
  }
  // 200 with the error inside the body.
  {
    auto a = plugin.Query(R"({"queryType":"select","params":{"db":"nope"}})", kPointMs, kPointMs + 60000);
    EXPECT_EQ(a.error, "database not found: nope");
    EXPECT_EQ(a.errorSource, "downstream");
  }
  // 400 and 401: the status, then the database's own words.
  {
    auto a = plugin.Query(R"({"queryType":"select","params":{"q":"SELECT FROM"}})");
    EXPECT_EQ(a.error.rfind("400 Bad Request: error parsing query: ", 0), 0u) << a.error;
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.errorSource, "downstream");
  }
  plugin.Settings(settings, {{"influxdb.password", "wrong"}});
  {
    auto a = plugin.Query(R"({"queryType":"measurements"})");
    EXPECT_EQ(a.error, "401 Unauthorized: authorization failed");
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.errorSource, "downstream");
  }
}

}  // namespace
