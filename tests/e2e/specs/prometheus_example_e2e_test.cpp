// examples/specs/prometheus.json through the real executable against a
// local Prometheus server that scrapes itself: the values it reports come
// back as frames.
#include <gtest/gtest.h>

#include <chrono>

#include "e2e/specs/spec_plugin.h"
#include "support/missing_peer.h"
#include "support/prometheus.h"

namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(PrometheusExample, AnswersWhatTheServerReports) {
  std::string why;
  auto prom = support::PrometheusServer::Start(&why);
  if (!prom) PLUMA_SKIP_WITHOUT_PEER() << why;
  ASSERT_TRUE(prom->WaitForScrapes(3)) << "no scrapes";
  spece2e::SpecPlugin plugin(support::SourceDir() + "/examples/specs/prometheus.json",
                             {{"PLUMA_SERVER_URL_PROMETHEUS", prom->URL()}});
  ASSERT_TRUE(plugin.started()) << plugin.Stderr();
  const std::string self = prom->URL().substr(7);  // 127.0.0.1:port, the scraped instance
  const int64_t to = nowMs(), from = to - 5 * 60 * 1000;

  auto [status, message] = plugin.Health();
  EXPECT_EQ(status, 1) << message;
  EXPECT_EQ(message, "health check succeeded for 'Build information' query");

  // Instant query at the end of the range: up{job="prometheus"} is 1.
  {
    auto a = plugin.Query(R"({"queryType":"instant","params":{"query":"up"}})", from, to);
    ASSERT_EQ(a.error, "") << plugin.Stderr();
    ASSERT_EQ(a.frames.size(), 1u);
    const auto& f = a.frames[0];
    EXPECT_NE(f.executedQuery.find("/api/v1/query?query=up&time=" + std::to_string(to / 1000)), std::string::npos)
        << f.executedQuery;
    ASSERT_EQ(f.rows(), 1u);
    EXPECT_EQ(f.fieldType("time"), "time");
    EXPECT_EQ(spece2e::Text((*f.column("job"))[0]), "\"prometheus\"");
    EXPECT_EQ(spece2e::Text((*f.column("instance"))[0]), "\"" + self + "\"");
    EXPECT_EQ(spece2e::Text((*f.column("value"))[0]), "1");
    double t = (*f.column("time"))[0].asNumber();
    EXPECT_NEAR(t, static_cast<double>(to), 5000);
  }
  // A figure the server keeps about itself: it has scraped several times
  // (the evaluation time is cut to whole seconds, so the newest scrape may
  // fall after it).
  {
    auto a = plugin.Query(R"q({"queryType":"instant","params":{"query":"count_over_time(up[5m])"}})q", from, to);
    ASSERT_EQ(a.error, "");
    ASSERT_EQ(a.frames.size(), 1u);
    ASSERT_EQ(a.frames[0].rows(), 1u);
    EXPECT_GE((*a.frames[0].column("value"))[0].asNumber(), 2);
  }
  // Range query over the last minute with a 1 s step: one frame per series
  // (here one), in wide form, its value field labelled with job and instance.
  {
    auto a = plugin.Query(R"({"queryType":"range","params":{"query":"up","step":1}})", to - 60000, to);
    ASSERT_EQ(a.error, "") << plugin.Stderr();
    ASSERT_EQ(a.frames.size(), 1u);
    const auto& f = a.frames[0];
    EXPECT_NE(f.executedQuery.find("start=" + std::to_string((to - 60000) / 1000) + "&step=1"), std::string::npos)
        << f.executedQuery;
    ASSERT_EQ(f.fields.size(), 2u);
    EXPECT_EQ(f.fields[0], "time");
    EXPECT_EQ(f.fields[1], "value");
    EXPECT_EQ(f.labels.at("value"), R"({"instance":")" + self + R"(","job":"prometheus"})");
    ASSERT_GE(f.rows(), 2u);
    for (const auto& v : *f.column("value")) EXPECT_EQ(spece2e::Text(v), "1");
  }
  // Metric names as the query editor's choices for the PromQL parameter.
  {
    auto r = plugin.Resource("POST", "/options/prometheus/instant/query", R"({"params":{}})");
    EXPECT_EQ(r.code, 200) << r.body;
    EXPECT_NE(r.body.find(R"({"label":"up","value":"up"})"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"("value":"prometheus_build_info")"), std::string::npos) << r.body;
  }
  // Several selectors, each sent as a match[] value of its own: the series of
  // both metrics.
  {
    auto a = plugin.Query(R"({"queryType":"series","params":{"match[]":["up","prometheus_build_info"]}})", from, to);
    ASSERT_EQ(a.error, "") << plugin.Stderr();
    ASSERT_EQ(a.frames.size(), 1u);
    const auto& f = a.frames[0];
    EXPECT_NE(f.executedQuery.find("match%5B%5D=up&match%5B%5D=prometheus_build_info&start="), std::string::npos)
        << f.executedQuery;
    ASSERT_EQ(f.rows(), 2u);
    EXPECT_EQ(spece2e::Text((*f.column("name"))[0]), "\"prometheus_build_info\"");
    EXPECT_EQ(spece2e::Text((*f.column("name"))[1]), "\"up\"");
  }
  // The server's own error message for a bad expression, after its status,
  // as a downstream error with that status.
  {
    auto a = plugin.Query(R"({"queryType":"instant","params":{"query":"up{"}})", from, to);
    EXPECT_EQ(a.error.rfind("400 Bad Request: ", 0), 0u) << a.error;
    EXPECT_NE(a.error.find("parse error"), std::string::npos) << a.error;
    EXPECT_EQ(a.errorSource, "downstream");
    EXPECT_EQ(a.status, 400);
  }
}

}  // namespace
