// examples/specs/influxdb-query-auth.json through the real executable
// against a local InfluxDB server with authentication on: the user and
// password travel as u= and p= in the query string and never show, and the
// Accept header (a spec header, or a header parameter) makes the database
// answer in CSV.
#include <gtest/gtest.h>

#include "e2e/specs/spec_plugin.h"
#include "support/influxdb.h"
#include "support/missing_peer.h"

namespace {

constexpr int64_t kPointMs = 1704067200000;  // 2024-01-01T00:00:00Z

TEST(InfluxdbQueryAuthExample, CredentialsInTheURLAndAnswersAsCSV) {
  std::string why;
  auto influx = support::InfluxServer::Start(&why, "admin", "s3cret-pa55");
  if (!influx) PLUMA_SKIP_WITHOUT_PEER() << why;
  spece2e::SpecPlugin plugin(support::SourceDir() + "/examples/specs/influxdb-query-auth.json",
                             {{"PLUMA_SERVER_URL_INFLUXDB", influx->URL()}});
  ASSERT_TRUE(plugin.started()) << plugin.Stderr();
  const std::string auth = " -u admin:s3cret-pa55 '" + influx->URL();
  ASSERT_TRUE(support::Run("curl -sf -o /dev/null -XPOST" + auth + "/query' --data-urlencode 'q=CREATE DATABASE telegraf'"));
  ASSERT_TRUE(support::Run("printf 'cpu value=1 " + std::to_string(kPointMs) + "\\ncpu value=3 " +
                           std::to_string(kPointMs + 10000) + "\\n' | curl -sf -o /dev/null -XPOST" + auth +
                           "/write?db=telegraf&precision=ms' --data-binary @-"));
  plugin.Settings("{}", {{"influxdb.apiKey.u", "admin"}, {"influxdb.apiKey.p", "s3cret-pa55"}});

  auto [status, message] = plugin.Health();
  EXPECT_EQ(status, 1) << message;

  struct Case {
    std::string query;
    std::string value1;  // the second point's value as framed
  };
  // JSON by default, CSV when the header parameter or the spec's header asks for it.
  const std::vector<Case> cases = {
      {R"({"queryType":"select"})", "3"},
      {R"({"queryType":"select","params":{"Accept":"application/csv"}})", "3"},
      {R"({"queryType":"export"})", "3"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto a = plugin.Query(tc.query, kPointMs - 60000, kPointMs + 60000);
    ASSERT_EQ(a.error, "") << plugin.Stderr();
    ASSERT_EQ(a.frames.size(), 1u);
    const auto& f = a.frames[0];
    ASSERT_EQ(f.rows(), 2u);
    ASSERT_TRUE(f.column("value"));
    EXPECT_EQ(spece2e::Text((*f.column("value"))[1]), tc.value1);
    EXPECT_NE(f.executedQuery.find("u=xxxxx&p=xxxxx"), std::string::npos) << f.executedQuery;
  }

  plugin.Settings("{}", {{"influxdb.apiKey.u", "admin"}, {"influxdb.apiKey.p", "wr0ng-pa55"}});
  auto denied = plugin.Query(R"({"queryType":"users"})");
  EXPECT_EQ(denied.error, "401 Unauthorized: authorization failed");
  EXPECT_EQ(denied.status, 401);
  auto [badStatus, badMessage] = plugin.Health();
  EXPECT_EQ(badStatus, 2) << badMessage;
  // The password shows nowhere: not in the URLs the plugin logs.
  const std::string logs = plugin.Stderr();
  EXPECT_EQ(logs.find("s3cret-pa55"), std::string::npos);
  EXPECT_EQ(logs.find("wr0ng-pa55"), std::string::npos);
}

}  // namespace
