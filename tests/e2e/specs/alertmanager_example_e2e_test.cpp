// examples/specs/alertmanager.json through the real executable against a
// local Alertmanager holding two alerts: columns in the order the server
// writes them, nested labels as columns of their own, and the alerts as a
// time series by their start times.
#include <gtest/gtest.h>

#include "e2e/specs/spec_plugin.h"
#include "support/alertmanager.h"
#include "support/missing_peer.h"

namespace {

// Both alerts name the same labels and annotations, so that the columns
// first seen do not depend on the order the server lists the alerts in.
const char* kAlerts = R"([
  {"labels":{"alertname":"DiskFull","severity":"page","priority":"1"},"annotations":{"summary":"disk almost full"},
   "generatorURL":"http://prometheus.test/graph"},
  {"labels":{"alertname":"HighLoad","severity":"ticket","priority":"3"},"annotations":{"summary":"load above 4"},
   "generatorURL":"http://prometheus.test/graph"}
])";

// The row of the named alert in a frame with a labels.alertname column.
size_t rowOf(const spece2e::Frame& f, const std::string& alertname) {
  const auto* names = f.column("labels.alertname");
  if (!names) return SIZE_MAX;
  for (size_t i = 0; i < names->size(); ++i)
    if ((*names)[i].isString() && (*names)[i].asString() == alertname) return i;
  return SIZE_MAX;
}

TEST(AlertmanagerExample, ColumnsPeopleCanRead) {
  std::string why;
  auto am = support::AlertmanagerServer::Start(&why);
  if (!am) PLUMA_SKIP_WITHOUT_PEER() << why;
  ASSERT_TRUE(am->PostAlerts(kAlerts));
  spece2e::SpecPlugin plugin(support::SourceDir() + "/examples/specs/alertmanager.json",
                             {{"PLUMA_SERVER_URL_ALERTMANAGER", am->URL()}});
  ASSERT_TRUE(plugin.started()) << plugin.Stderr();

  auto [status, message] = plugin.Health();
  EXPECT_EQ(status, 1) << message;

  // As sent: the members in the server's order, not sorted by name.
  {
    auto a = plugin.Query(R"({"queryType":"alerts_as_sent"})");
    ASSERT_EQ(a.error, "") << plugin.Stderr();
    ASSERT_EQ(a.frames.size(), 1u);
    EXPECT_EQ(a.frames[0].fields,
              (std::vector<std::string>{"annotations", "endsAt", "fingerprint", "receivers", "startsAt", "status",
                                        "updatedAt", "generatorURL", "labels"}));
    EXPECT_EQ(a.frames[0].rows(), 2u);
  }
  // As a time series: the RFC 3339 texts are times and come first.
  {
    auto a = plugin.Query(R"({"queryType":"alert_timeline"})");
    ASSERT_EQ(a.error, "") << plugin.Stderr();
    ASSERT_EQ(a.frames.size(), 1u);
    const auto& f = a.frames[0];
    ASSERT_GE(f.fields.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(f.fields.begin(), f.fields.begin() + 3),
              (std::vector<std::string>{"endsAt", "startsAt", "updatedAt"}));
    for (const char* t : {"endsAt", "startsAt", "updatedAt"}) EXPECT_EQ(f.fieldType(t), "time") << t;
    EXPECT_NE(f.metaText.find(R"("type":"timeseries-wide")"), std::string::npos) << f.metaText;
    EXPECT_EQ(f.metaText.find("notices"), std::string::npos) << f.metaText;
    // The server's start times, to the millisecond.
    auto startsAt = (*f.column("startsAt"))[rowOf(f, "DiskFull")];
    ASSERT_TRUE(startsAt.isNumber()) << spece2e::Text(startsAt);
    EXPECT_GT(startsAt.asNumber(), 1.6e12);
  }
  // Flattened: labels and status members are columns, the chosen ones
  // first, and the priority label (a text) is typed as a number.
  {
    auto a = plugin.Query(R"({"queryType":"alerts"})");
    ASSERT_EQ(a.error, "") << plugin.Stderr();
    ASSERT_EQ(a.frames.size(), 1u);
    const auto& f = a.frames[0];
    EXPECT_EQ(f.fields, (std::vector<std::string>{"labels.alertname", "status.state", "labels.severity",
                                                  "annotations.summary", "endsAt", "fingerprint", "receivers",
                                                  "startsAt", "status.inhibitedBy", "status.silencedBy", "updatedAt",
                                                  "generatorURL", "labels.priority"}));
    size_t disk = rowOf(f, "DiskFull"), load = rowOf(f, "HighLoad");
    ASSERT_LT(disk, 2u);
    ASSERT_LT(load, 2u);
    EXPECT_EQ(spece2e::Text((*f.column("status.state"))[disk]), "\"active\"");
    EXPECT_EQ(spece2e::Text((*f.column("labels.severity"))[load]), "\"ticket\"");
    EXPECT_EQ(spece2e::Text((*f.column("annotations.summary"))[disk]), "\"disk almost full\"");
    EXPECT_EQ(f.fieldType("labels.priority"), "number");
    EXPECT_EQ(spece2e::Text((*f.column("labels.priority"))[load]), "3");
    EXPECT_EQ(spece2e::Text((*f.column("receivers"))[disk]), R"("[{\"name\":\"default\"}]")");
    EXPECT_EQ(f.fieldType("startsAt"), "string");  // not a time series: texts stay texts
  }
}

// A time series asked of an answer without times: a table with a warning.
TEST(AlertmanagerExample, TimeSeriesWithoutTimesIsATableWithAWarning) {
  std::string why;
  auto am = support::AlertmanagerServer::Start(&why);
  if (!am) PLUMA_SKIP_WITHOUT_PEER() << why;
  std::string dir = support::TempDir("pluma-am-spec");
  ASSERT_TRUE(support::WriteFile(dir + "/spec.json", R"({"services":["am"],"$defs":{
    "services":{"am":{"type":"rest","servers":["am"],"queries":["receivers"]}},
    "servers":{"am":{"url":"http://localhost:9093","authMethods":["none"]}},"authMethods":{"none":{"type":"none"}},
    "queries":{"receivers":{"path":"/api/v2/receivers","parsingOptions":{"format":"timeseries"}}}}})"));
  spece2e::SpecPlugin plugin(dir + "/spec.json", {{"PLUMA_SERVER_URL_AM", am->URL()}});
  ASSERT_TRUE(plugin.started()) << plugin.Stderr();
  auto a = plugin.Query(R"({"queryType":"receivers"})");
  ASSERT_EQ(a.error, "") << plugin.Stderr();
  ASSERT_EQ(a.frames.size(), 1u);
  const auto& f = a.frames[0];
  EXPECT_EQ(f.fields, std::vector<std::string>{"name"});
  EXPECT_EQ(f.metaText.find(R"("type")"), std::string::npos) << f.metaText;  // not marked as a time series
  EXPECT_NE(f.metaText.find(R"("notices":[{"severity":"warning","text":"format is timeseries but the frame has no time )"
                            R"(field: it is returned as a table"}])"),
            std::string::npos)
      << f.metaText;
}

}  // namespace
