#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <cmath>

#include "metrics/callback_collector.h"
#include "metrics/counter.h"
#include "metrics/gauge.h"
#include "metrics/histogram.h"
#include "metrics/plugin_metrics.h"
#include "metrics/text_format.h"

namespace metrics {
namespace {

TEST(Registry, RefusesASecondFamilyOfTheSameName) {
  Registry r;
  auto first = NewCounterVec({.name = "dup_total", .help = "First."}, {"a"});
  ASSERT_FALSE(r.Register(first));
  auto second = NewCounter({.name = "dup_total", .help = "Second."});
  base::Error err = r.Register(second);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrAlreadyRegistered()));
  EXPECT_EQ(err.Message(), "duplicate metrics collector registration attempted: a family named \"dup_total\" is already registered");
  auto* detail = base::As<AlreadyRegistered>(err);
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->existing, first);
  EXPECT_TRUE(base::Is(r.Register(first), ErrAlreadyRegistered()));  // the same object again
  EXPECT_THROW(r.MustRegister(second), std::invalid_argument);

  EXPECT_TRUE(r.Unregister(*first));
  EXPECT_FALSE(r.Unregister(*first));
  EXPECT_FALSE(r.Register(second));
}

TEST(Registry, RequestCounterRegistersOnceWithItsLabels) {
  Registry r;
  auto counter = RequestCounter::Register(r, "vantora", false);
  ASSERT_TRUE(counter.ok());
  EXPECT_EQ(counter->Vec()->Desc().name(), "vantora_plugin_request_total");
  EXPECT_EQ(ExpositionBytes(r).value(), "");  // no sample lines before the first request
  auto again = RequestCounter::Register(r, "vantora", true);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(base::Is(again.error(), ErrAlreadyRegistered()));

  counter->Inc("queryData", "ok", "plugin");
  counter->Inc("queryData", "ok", "plugin");
  counter->Inc("checkHealth", "error", "downstream");
  EXPECT_EQ(ExpositionBytes(r).value(),
            "# HELP vantora_plugin_request_total The total amount of plugin requests\n"
            "# TYPE vantora_plugin_request_total counter\n"
            "vantora_plugin_request_total{endpoint=\"checkHealth\",status=\"error\",status_source=\"downstream\"} 1\n"
            "vantora_plugin_request_total{endpoint=\"queryData\",status=\"ok\",status_source=\"plugin\"} 2\n");

  Registry withId;
  auto idCounter = RequestCounter::Register(withId, "vantora", true);
  ASSERT_TRUE(idCounter.ok());
  idCounter->Inc("queryData", "cancelled", "plugin", "vantora-pluma-datasource");
  EXPECT_EQ(ExpositionBytes(withId).value(),
            "# HELP vantora_plugin_request_total The total amount of plugin requests\n"
            "# TYPE vantora_plugin_request_total counter\n"
            "vantora_plugin_request_total{endpoint=\"queryData\",plugin_id=\"vantora-pluma-datasource\","
            "status=\"cancelled\",status_source=\"plugin\"} 1\n");
}

TEST(Registry, GatheringFailsOnBadCollectors) {
  struct Case {
    const char* name;
    CallbackCollector::Fn fn;
    const char* want;
  } cases[] = {
      {"collector error", [](auto&) { return base::Error::New("proc unreadable"); },
       "error collecting metrics: proc unreadable"},
      {"undeclared family",
       [](auto& out) {
         out.push_back(MetricFamily{"other", "", MetricType::Gauge, {Sample{}}});
         return base::Error();
       },
       "collected metric family \"other\" was not declared by its collector"},
      {"duplicate series",
       [](auto& out) {
         Sample s{.labels = {{"a", "1"}}};
         out.push_back(MetricFamily{"cb", "", MetricType::Gauge, {s, s}});
         return base::Error();
       },
       "collected metric cb {a=\"1\"} was collected before with the same name and label values"},
  };
  for (auto& c : cases) {
    Registry r;
    r.MustRegister(NewGauge({.name = "fine", .help = "Fine."}));
    r.MustRegister(std::make_shared<CallbackCollector>(std::vector<std::string>{"cb"}, c.fn));
    auto got = r.Gather();
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    EXPECT_FALSE(ExpositionBytes(r).ok()) << c.name;
  }
}

TEST(Registry, ContractViolationsThrow) {
  EXPECT_THROW(NewCounter({.name = "bad-name"}), std::invalid_argument);
  EXPECT_THROW(NewCounter({.name = ""}), std::invalid_argument);
  EXPECT_THROW(NewCounterVec({.name = "x"}, {"__reserved"}), std::invalid_argument);
  EXPECT_THROW(NewCounterVec({.name = "x"}, {"a", "a"}), std::invalid_argument);
  EXPECT_THROW(NewCounterVec({.name = "x", .constLabels = {{"a", "1"}}}, {"a"}), std::invalid_argument);
  EXPECT_THROW(NewHistogramVec({.name = "x"}, {}, {"le"}), std::invalid_argument);
  EXPECT_THROW(NewHistogram({.name = "x"}, {1, 1}), std::invalid_argument);
  EXPECT_THROW(NewCounter({.name = "x"})->Add(-1), std::invalid_argument);

  auto vec = NewCounterVec({.name = "x"}, {"a", "b"});
  EXPECT_THROW(vec->WithLabelValues({"only one"}), std::invalid_argument);
  auto r = vec->GetMetricWithLabelValues(std::vector<std::string_view>{"1", "2", "3"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "inconsistent label cardinality: expected 2 label values but got 3 for metric \"x\"");
  EXPECT_FALSE(vec->GetMetricWith({{"a", "1"}, {"c", "2"}}).ok());
  vec->With({{"b", "2"}, {"a", "1"}}).Inc();
  EXPECT_EQ(vec->WithLabelValues({"1", "2"}).Value(), 1);
}

TEST(Registry, HistogramBucketHelpersAndTrailingInf) {
  EXPECT_EQ(LinearBuckets(1, 2, 3), (std::vector<double>{1, 3, 5}));
  EXPECT_EQ(ExponentialBuckets(1, 10, 3), (std::vector<double>{1, 10, 100}));
  EXPECT_EQ(*MakeBucketBounds({1, 2, INFINITY}, "x"), (std::vector<double>{1, 2}));
  EXPECT_EQ(*MakeBucketBounds({}, "x"), DefBuckets());
}

TEST(Registry, DefaultRegistryCarriesProcessWideFamilies) {
  PluginsActiveInstances().Inc();
  PluginsDataSourceInstancesTotal().Inc();
  SecureSocksRequestsDuration().WithLabelValues({"0", "my ds", "pluma"}).Observe(0.02);
  auto text = ExpositionBytes();
  ASSERT_TRUE(text.ok()) << text.error().Message();
  for (const char* line : {
           "# HELP plugins_active_instances The number of active plugin instances\n"
           "# TYPE plugins_active_instances gauge\nplugins_active_instances 1\n",
           "# HELP plugins_datasource_instances_total The total number of data source instances created\n"
           "# TYPE plugins_datasource_instances_total counter\nplugins_datasource_instances_total 1\n",
           "# HELP vantora_secure_socks_requests_duration Duration of requests to the secure socks proxy\n"
           "# TYPE vantora_secure_socks_requests_duration histogram\n"
           "vantora_secure_socks_requests_duration_bucket{code=\"0\",datasource=\"my ds\",datasource_type=\"pluma\","
           "le=\"0.005\"} 0\n",
           "vantora_secure_socks_requests_duration_bucket{code=\"0\",datasource=\"my ds\",datasource_type=\"pluma\","
           "le=\"0.025\"} 1\n",
           "# TYPE process_cpu_seconds_total counter\n", "# TYPE process_resident_memory_bytes gauge\n",
           "# TYPE process_threads gauge\n", "# TYPE cpp_heap_allocated_bytes gauge\n"}) {
    EXPECT_NE(text->find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text->find("vantora_plugin_request_total"), std::string::npos);
  PluginsActiveInstances().Dec();
}

}  // namespace
}  // namespace metrics
