// examples/specs/influxdb-fields.json through the real executable against a
// local InfluxDB server: the database travels in the query string written
// in the path, a field list is asked for with a statement written there
// too, and the mean's statement is built from the chosen measurement and
// field over the dashboard's time range.
#include <gtest/gtest.h>

#include "e2e/specs/spec_plugin.h"
#include "support/influxdb.h"
#include "support/missing_peer.h"

namespace {

constexpr int64_t kPointMs = 1704067200000;  // 2024-01-01T00:00:00Z

TEST(InfluxdbFieldsExample, StatementsBuiltFromTheChosenMeasurementAndField) {
  std::string why;
  auto influx = support::InfluxServer::Start(&why);
  if (!influx) PLUMA_SKIP_WITHOUT_PEER() << why;
  const std::string url = " '" + influx->URL();
  ASSERT_TRUE(support::Run("curl -sf -o /dev/null -XPOST" + url + "/query' --data-urlencode 'q=CREATE DATABASE metrics'"));
  ASSERT_TRUE(support::Run("printf 'disk used=10,free=4 " + std::to_string(kPointMs) + "\\ndisk used=20,free=2 " +
                           std::to_string(kPointMs + 10000) + "\\n' | curl -sf -o /dev/null -XPOST" + url +
                           "/write?db=metrics&precision=ms' --data-binary @-"));
  spece2e::SpecPlugin plugin(support::SourceDir() + "/examples/specs/influxdb-fields.json",
                             {{"PLUMA_SERVER_URL_INFLUXDB", influx->URL()}});
  ASSERT_TRUE(plugin.started()) << plugin.Stderr();
  plugin.Settings(R"({"variables":{"database":"metrics"}})", {});

  {
    auto a = plugin.Query(R"({"queryType":"fields","params":{"measurement":"disk"}})");
    ASSERT_EQ(a.error, "") << plugin.Stderr();
    ASSERT_EQ(a.frames.size(), 1u);
    const auto& f = a.frames[0];
    EXPECT_NE(f.executedQuery.find("db=metrics"), std::string::npos) << f.executedQuery;
    ASSERT_EQ(f.rows(), 2u);
    EXPECT_EQ(spece2e::Text((*f.column("field"))[0]), "\"free\"");
    EXPECT_EQ(spece2e::Text((*f.column("field"))[1]), "\"used\"");
  }
  {
    auto a = plugin.Query(R"({"queryType":"mean","params":{"measurement":"disk","field":"used"}})", kPointMs - 60000,
                          kPointMs + 59999);
    ASSERT_EQ(a.error, "") << plugin.Stderr();
    ASSERT_EQ(a.frames.size(), 1u);
    const auto& f = a.frames[0];
    EXPECT_NE(f.executedQuery.find("epoch=ms"), std::string::npos) << f.executedQuery;
    EXPECT_NE(f.executedQuery.find("q=SELECT+mean%28%22used%22%29+FROM+%22disk%22+WHERE+time+%3E%3D+" +
                                   std::to_string(kPointMs - 60000) + "ms"),
              std::string::npos)
        << f.executedQuery;
    ASSERT_EQ(f.rows(), 2u);
    EXPECT_EQ(f.fieldType("time"), "time");
    EXPECT_EQ(spece2e::Text((*f.column("mean"))[1]), "15");
  }
  // A quote in a choice stays inside the statement's quoted name.
  {
    auto a = plugin.Query(R"({"queryType":"mean","params":{"measurement":"disk\" OR \"x","field":"used"}})",
                          kPointMs - 60000, kPointMs + 59999);
    ASSERT_EQ(a.error, "") << plugin.Stderr();
    ASSERT_EQ(a.frames.size(), 1u);
    EXPECT_EQ(a.frames[0].rows(), 0u);
  }
}

}  // namespace
