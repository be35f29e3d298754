// What real services answer, and what a query makes of it: a time-series
// database (204 pings, errors inside 200 answers, 400 and 401 with JSON
// errors) and an alert manager (POST endpoints with JSON bodies, errors as
// a JSON message or a bare JSON text). Any 2xx answer is a success; a
// failed answer keeps the service's status and its own message.
#include <gtest/gtest.h>

#include <chrono>

#include "pluginclient/connector_test_util.h"
#include "support/alertmanager.h"
#include "support/influxdb.h"
#include "support/missing_peer.h"

namespace pluginclient::testing {
namespace {

std::string withBase(std::string spec, const std::string& base) {
  spec.replace(spec.find("BASE"), 4, base);
  return spec;
}

// Queries of the database's HTTP API. The service reads errors that the
// database reports inside a 200 answer from results[].error.
std::string influxSpec(const std::string& base) {
  return withBase(R"({
  "name": "Influx", "services": ["influx"],
  "$defs": {
    "services": {"influx": {"name": "InfluxDB", "type": "rest", "servers": ["s"],
                            "queries": ["ping", "select", "strict"], "healthChecks": ["ping"],
                            "errorHandler": {"bodyErrorSelector": "results.error"}}},
    "servers": {"s": {"name": "S", "url": "BASE", "authMethods": ["basic"]}},
    "authMethods": {"basic": {"type": "basic"}},
    "variables": {"database": {"name": "Database", "default": "metrics"}},
    "queries": {
      "ping": {"path": "/ping"},
      "select": {"path": "/query", "params": [
                   {"key": "db", "in": "query", "default": "${database}"},
                   {"key": "epoch", "in": "query", "default": "ms"},
                   {"key": "q", "in": "query", "default": "SELECT value FROM m WHERE time >= ${__from}ms AND time <= ${__to}ms"}],
                 "parsingOptions": {"rootSelector": "results.series.values.{\"time\": $[0], \"value\": $[1]}"}},
      "strict": {"path": "/query", "params": [
                   {"key": "db", "in": "query", "required": true, "default": "${database}"},
                   {"key": "q", "in": "query", "default": "SHOW MEASUREMENTS"}]}
    }
  }
})",
                  base);
}

backend::DataResponse runAt(const Client& c, const std::string& queryJSON, std::chrono::system_clock::time_point from,
                            std::chrono::system_clock::time_point to) {
  backend::QueryDataRequest req = Request({{"A", queryJSON}});
  req.Queries[0].TimeRange.From = from;
  req.Queries[0].TimeRange.To = to;
  auto resp = c.QueryData(HostContext(), req);
  EXPECT_TRUE(resp.ok()) << resp.error().Message();
  return resp.ok() ? (*resp)->Responses["A"] : backend::DataResponse();
}

TEST(RealAnswers, TimeSeriesDatabase) {
  std::string why;
  auto influx = support::InfluxServer::Start(&why, "admin", "s3cret");
  if (!influx) PLUMA_SKIP_WITHOUT_PEER() << why;
  const std::string auth = " -u admin:s3cret '" + influx->URL();
  ASSERT_TRUE(support::Run("curl -sf -o /dev/null -XPOST" + auth + "/query' --data-urlencode 'q=CREATE DATABASE metrics'"));
  // One point at 2024-01-01T00:00:00Z.
  ASSERT_TRUE(support::Run("curl -sf -o /dev/null -XPOST" + auth +
                           "/write?db=metrics' --data-binary 'm value=42 1704067200000000000'"));
  const std::string settings = R"({"services":{"influx":{"auth":{"username":"admin"}}}})";
  auto c = Build(influxSpec(influx->URL()), settings, {{"influx.password", "s3cret"}});
  ASSERT_TRUE(c);
  const auto from = std::chrono::system_clock::time_point(std::chrono::seconds(1704067200 - 60));
  const auto to = std::chrono::system_clock::time_point(std::chrono::seconds(1704067200 + 60));

  // /ping answers 204: a healthy service, and a query of it has no rows.
  auto health = c->CheckHealth(HostContext(), backend::CheckHealthRequest{});
  EXPECT_EQ(health.Status, backend::HealthStatus::OK) << health.Message;
  EXPECT_EQ(health.Message, "health check succeeded for 'ping' query");
  auto ping = RunQuery(*c, R"({"queryType":"ping"})");
  EXPECT_EQ(ErrorText(ping), "");
  EXPECT_EQ(static_cast<int>(ping.Status), 200);
  ASSERT_EQ(ping.Frames.size(), 1u);
  EXPECT_EQ(ping.Frames[0]->Rows(), 0u);
  ASSERT_TRUE(ping.Frames[0]->Meta);
  EXPECT_EQ(ping.Frames[0]->Meta->ExecutedQueryString, influx->URL() + "/ping");

  // The defaults: the database from the variable's own default, the time
  // range from ${__from} and ${__to}.
  auto rows = runAt(*c, R"({"queryType":"select"})", from, to);
  EXPECT_EQ(ErrorText(rows), "");
  ASSERT_EQ(rows.Frames.size(), 1u);
  EXPECT_EQ(rows.Frames[0]->Meta->ExecutedQueryString,
            influx->URL() + "/query?db=metrics&epoch=ms&q=SELECT+value+FROM+m+WHERE+time+%3E%3D+1704067140000ms+AND+"
                            "time+%3C%3D+1704067260000ms");
  EXPECT_EQ(Cell(rows, "value"), "42");
  EXPECT_EQ(Cell(rows, "time"), "1.7040672e+12");

  struct Case {
    std::string name, query, settings, message, source;
    int status;
  };
  const std::vector<Case> cases = {
      // 200 with the error inside the body.
      {"database missing", R"({"queryType":"select","params":{"db":"nope"}})", settings, "database not found: nope",
       "downstream", 0},
      // 400 and 401 with a JSON error: the status, then the service's words.
      {"bad query", R"({"queryType":"select","params":{"q":"SELECT"}})", settings,
       "400 Bad Request: error parsing query: found EOF, expected identifier, string, number, bool at line 1, char 8", "downstream", 400},
      {"required variable empty", R"({"queryType":"strict"})",
       R"({"variables":{"database":""},"services":{"influx":{"auth":{"username":"admin"}}}})",
       "error while processing params: missing variable\nerror substituting variables in default for parameter "
       "\"db\": variable database has no value",
       "", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto client = Build(influxSpec(influx->URL()), tc.settings, {{"influx.password", "s3cret"}});
    auto r = runAt(*client, tc.query, from, to);
    EXPECT_EQ(ErrorText(r), tc.message);
    EXPECT_EQ(r.ErrorSource, tc.source);
    EXPECT_EQ(static_cast<int>(r.Status), tc.status);
  }
  auto wrong = Build(influxSpec(influx->URL()), settings, {{"influx.password", "wrong"}});
  auto denied = RunQuery(*wrong, R"({"queryType":"select"})");
  EXPECT_EQ(ErrorText(denied), "401 Unauthorized: authorization failed");
  EXPECT_EQ(denied.ErrorSource, "downstream");
  EXPECT_EQ(static_cast<int>(denied.Status), 401);
  auto sick = wrong->CheckHealth(HostContext(), backend::CheckHealthRequest{});
  EXPECT_EQ(sick.Status, backend::HealthStatus::OK) << "/ping needs no credentials: " << sick.Message;
}

// Silences of the alert manager are made by POST with a JSON body; the
// health check posts one.
std::string alertSpec(const std::string& base) {
  return withBase(R"({
  "name": "Alerts", "services": ["am"],
  "$defs": {
    "services": {"am": {"name": "Alertmanager", "type": "rest", "servers": ["s"],
                        "queries": ["silence", "incomplete", "silences"], "healthChecks": ["silence"]}},
    "servers": {"s": {"name": "S", "url": "BASE", "authMethods": ["none"]}},
    "authMethods": {"none": {"type": "none"}},
    "queries": {
      "silence": {"name": "Silence", "method": "POST", "path": "/api/v2/silences", "params": [
                    {"key": "matchers", "in": "body", "type": "array",
                     "default": [{"name": "job", "value": "pluma-health", "isRegex": false}]},
                    {"key": "startsAt", "in": "body", "default": "2026-01-01T00:00:00Z"},
                    {"key": "endsAt", "in": "body", "default": "2099-01-01T00:00:00Z"},
                    {"key": "createdBy", "in": "body", "default": "pluma"},
                    {"key": "comment", "in": "body", "default": "made by the health check"}]},
      "incomplete": {"method": "POST", "path": "/api/v2/silences", "params": [{"key": "createdBy", "in": "body"}]},
      "silences": {"path": "/api/v2/silences"}
    }
  }
})",
                  base);
}

TEST(RealAnswers, PostEndpointsOfAnAlertManager) {
  std::string why;
  auto am = support::AlertmanagerServer::Start(&why);
  if (!am) PLUMA_SKIP_WITHOUT_PEER() << why;
  auto c = Build(alertSpec(am->URL()), "{}");
  ASSERT_TRUE(c);
  auto health = c->CheckHealth(HostContext(), backend::CheckHealthRequest{});
  EXPECT_EQ(health.Status, backend::HealthStatus::OK) << health.Message;
  EXPECT_EQ(health.Message, "health check succeeded for 'Silence' query");
  // The check's silence exists: it was a POST with the body parameters.
  auto listed = RunQuery(*c, R"({"queryType":"silences"})");
  ASSERT_EQ(ErrorText(listed), "");
  EXPECT_EQ(Cell(listed, "comment"), "made by the health check");
  EXPECT_EQ(Cell(listed, "createdBy"), "pluma");

  struct Case {
    std::string query, message;
    int status;
  };
  const std::vector<Case> cases = {
      {R"({"queryType":"silence"})", "", 200},
      // A bare JSON text as the body, and a JSON body with a message.
      {R"({"queryType":"silence","params":{"endsAt":"2020-01-01T00:00:00Z"}})",
       "400 Bad Request: Failed to create silence: start time must be before end time", 400},
      {R"({"queryType":"incomplete","params":{"createdBy":"pluma"}})",
       "422 Unprocessable Entity: comment in body is required", 422},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto r = RunQuery(*c, tc.query);
    EXPECT_EQ(ErrorText(r), tc.message);
    EXPECT_EQ(static_cast<int>(r.Status), tc.status);
    if (tc.status == 200) {
      EXPECT_NE(Cell(r, "silenceID"), "<missing>");
    }
  }
}

}  // namespace
}  // namespace pluginclient::testing
