// Tracer set-up from the environment, end to end through the exporter into
// an in-process collector. Each test installs its own process-wide state.
#include "internal/tracerprovider/setup.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "backend/tracing/context.h"
#include "backend/tracing/global.h"
#include "backend/tracing/log.h"
#include "backend/tracing/request_span.h"
#include "backend/tracing/server_span.h"
#include "build/buildinfo/buildinfo.h"
#include "internal/tenant/tenant.h"
#include "internal/tracerprovider/tracerprovider.h"
#include "otlp_receiver.h"

namespace {

using tracingtest::attr;

// The variables cleared before and after each test. One that a test sets but that is not listed
// here would leak into the tests after it.
const char* kVars[] = {"VT_INSTANCE_OTLP_ADDRESS", "VT_INSTANCE_OTLP_PROPAGATION", "VT_INSTANCE_OTLP_SAMPLER_TYPE",
                       "VT_INSTANCE_OTLP_SAMPLER_PARAM", "VT_INSTANCE_OTLP_SAMPLER_REMOTE_URL",
                       "VT_PLUGIN_VERSION"};

// A copy of one log call, kept so that tests can look at it after the call has returned.
struct logLine {
  tracing::LogLevel level;
  std::string message;
  tracing::LogFields fields;
};

class SetupTracerTest : public ::testing::Test {
 protected:
  // Starts from a known state: variables set in the developer's shell would otherwise change the
  // configuration under test.
  void SetUp() override {
    for (auto v : kVars) unsetenv(v);
    // The function holds a pointer to the fixture, so TearDown has to remove it before the fixture
    // is destroyed. The mutex allows for log calls from other threads.
    tracing::SetLogFunc([this](tracing::LogLevel l, std::string_view m, const tracing::LogFields& f) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.push_back({l, std::string(m), f});
    });
    tracing::SetTenantIdFunc(nullptr);
  }
  // Tracing is closed first, while the log function and the global provider are still in place.
  // The globals are then reset, and the log function goes after them because it writes into this
  // fixture.
  void TearDown() override {
    tracerprovider::CloseTracing();
    tracerprovider::InitGlobalTracerProvider(nullptr, nullptr);
    tracing::InitDefaultTracer(nullptr);
    tracing::SetLogFunc(nullptr);
    for (auto v : kVars) unsetenv(v);
  }
  // Returns the first line with exactly this message, or null. The pointer leads into lines_, so a
  // further log call may invalidate it; use it before doing anything that logs.
  const logLine* find(const std::string& msg) {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& l : lines_)
      if (l.message == msg) return &l;
    return nullptr;
  }

  std::mutex mu_;
  std::vector<logLine> lines_;
};

// Covers the string and double alternatives; other types become "?". Doubles come out with six
// decimals, 1 as "1.000000".
std::string text(const tracing::LogValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* d = std::get_if<double>(&v)) return std::to_string(*d);
  return "?";
}

TEST_F(SetupTracerTest, ConfigurationErrors) {
  // Each error carries the step that failed as a prefix, and the whole text is compared. In the
  // last case "w3c" is accepted and only "b3" is named, so the list is split at the comma and
  // checked entry by entry.
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;
  } cases[] = {
      {{{"VT_INSTANCE_OTLP_SAMPLER_TYPE", "const"}, {"VT_INSTANCE_OTLP_SAMPLER_PARAM", "0.5"}},
       "new trace provider: new otel SamplerType: invalid Param for const SamplerType - must be 0 or 1: 0.500000"},
      {{{"VT_INSTANCE_OTLP_SAMPLER_TYPE", "bogus"}}, "new trace provider: new otel SamplerType: invalid SamplerType type: bogus"},
      {{{"VT_INSTANCE_OTLP_PROPAGATION", "w3c,b3"}}, "new propagator format: unsupported OpenTelemetry propagator: \"b3\""},
  };
  for (const auto& c : cases) {
    // SetUp runs once per test, not per case, so settings of the previous case have to be cleared
    // here.
    for (auto v : kVars) unsetenv(v);
    // With no address, set-up succeeds without looking further, so one is needed to reach the
    // sampler and propagator errors. Nothing has to listen there, since set-up fails first.
    setenv("VT_INSTANCE_OTLP_ADDRESS", "127.0.0.1:1", 1);
    for (const auto& [k, v] : c.env) setenv(k.c_str(), v.c_str(), 1);
    base::Error err = tracerprovider::SetupTracer("plugin-x", {});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
  }
}

TEST_F(SetupTracerTest, ConfigDefaultsAndWarning) {
  tracerprovider::SetupOptions broken;
  // Makes the build info lookup fail, which forces the fallback service name checked below.
  broken.buildInfo = [] { return base::Result<tracerprovider::BuildInfo>(base::Error::New("no build info")); };
  auto cfg = tracerprovider::getTracingConfig(broken);
  EXPECT_FALSE(cfg.IsEnabled());
  // With the address variable absent the other settings are not read: the parameter stays 0
  // instead of the default 1.0, and no warning is logged.
  EXPECT_EQ(cfg.samplerParam, 0);
  EXPECT_EQ(find("Could not parse sampler param to float, defaulting to 1.0"), nullptr);

  setenv("VT_INSTANCE_OTLP_ADDRESS", "", 1);  // present but empty: the rest is read
  setenv("VT_INSTANCE_OTLP_SAMPLER_TYPE", "remote", 1);
  cfg = tracerprovider::getTracingConfig(broken);
  EXPECT_FALSE(cfg.IsEnabled());
  // The parameter variable is unset, so its text is empty and does not parse as a number; that
  // gives both the default and the warning.
  EXPECT_EQ(cfg.samplerParam, 1.0);
  // The fallback name, used because the build info lookup returned an error.
  EXPECT_EQ(cfg.samplerRemoteServiceName, "vantora-plugin");
  const logLine* warn = find("Could not parse sampler param to float, defaulting to 1.0");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->level, tracing::LogLevel::Warn);
  EXPECT_EQ(warn->fields[0].first, "samplerParam");
  EXPECT_EQ(text(warn->fields[0].second), "");
  EXPECT_EQ(warn->fields[1].first, "error");
  EXPECT_EQ(text(warn->fields[1].second), "invalid number \"\"");
  ASSERT_TRUE(find("Could not get build info for remote sampler service name"));

  tracerprovider::SetupOptions opts;
  // The version is empty and the plugin id is set. The id becomes the remote sampler's service
  // name, and the empty version lets VT_PLUGIN_VERSION take effect further down.
  opts.buildInfo = [] { return base::Result<tracerprovider::BuildInfo>(tracerprovider::BuildInfo{"", "my-plugin"}); };
  EXPECT_EQ(tracerprovider::getTracingConfig(opts).samplerRemoteServiceName, "my-plugin");
  // By default the executable's own build information is read.
  EXPECT_EQ(tracerprovider::getTracingConfig({}).samplerRemoteServiceName, "vantora-pluma-datasource");
  setenv("VT_PLUGIN_VERSION", "1.2.3", 1);
  // The version is the second attribute. With none in the build info it is taken from the
  // environment, 1.2.3; the 9.9.9 supplied afterwards takes precedence although the variable is
  // still set.
  auto attrs = tracerprovider::getTracerCustomAttributes("my-plugin", opts);
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(std::get<std::string>(attrs[1].value), "1.2.3");
  opts.buildInfo = [] { return base::Result<tracerprovider::BuildInfo>(tracerprovider::BuildInfo{"9.9.9", "p"}); };
  EXPECT_EQ(std::get<std::string>(tracerprovider::getTracerCustomAttributes("p", opts)[1].value), "9.9.9");
}

TEST_F(SetupTracerTest, DisabledKeepsIncomingTraceContext) {
  // No address is set, so set-up returns no error and leaves tracing off.
  ASSERT_FALSE(tracerprovider::SetupTracer("plugin-x", {}));
  EXPECT_EQ(find("Tracing enabled"), nullptr);
  std::map<std::string, std::string> md{
      {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}};
  tracing::MapCarrier carrier(md);
  auto call = tracing::StartServerSpan(base::Context::Background(), carrier, "/pluginv2.Data/QueryData");
  auto req = tracing::StartRequestSpan(*tracing::DefaultTracer(), call.ctx, {"queryData", "plugin-x", 1});
  // The span records nothing, yet the trace id of the caller still reaches the request context, so
  // it stays available with tracing off.
  EXPECT_FALSE(req.span->IsRecording());
  EXPECT_EQ(tracing::TraceIdFromContext(req.ctx), "4bf92f3577b34da6a3ce929d0e0e4736");
  // Ending spans that do not record has to work too, as callers do not check whether tracing is
  // on.
  tracing::EndRequestSpan(*req.span, "ok", "plugin", {});
  tracing::EndServerSpan(*call.span, 0);

  // Without a valid incoming context there is no trace id.
  std::map<std::string, std::string> none;
  tracing::MapCarrier empty(none);
  auto bare = tracing::StartServerSpan(base::Context::Background(), empty, "/pluginv2.Data/QueryData");
  EXPECT_EQ(tracing::TraceIdFromContext(bare.ctx), "");
}

TEST_F(SetupTracerTest, ExportsServerAndRequestSpans) {
  // Created before set-up because its address goes into the environment that set-up reads.
  tracingtest::OtlpReceiver receiver;
  setenv("VT_INSTANCE_OTLP_ADDRESS", receiver.Address().c_str(), 1);
  setenv("VT_INSTANCE_OTLP_PROPAGATION", "w3c,jaeger", 1);
  // A decoy: the resource check at the end expects this version to lose against the one in the
  // build.
  setenv("VT_PLUGIN_VERSION", "2.0.1", 1);
  ASSERT_FALSE(tracerprovider::SetupTracer("vantora-pluma-datasource", {{"team", "obs"}}));
  ASSERT_TRUE(find("Tracing enabled"));
  const logLine* cfg = find("Tracing configuration");
  ASSERT_TRUE(cfg);
  // Fields are read by position, so their order in the log line is part of what is tested.
  EXPECT_EQ(cfg->fields[0].first, "propagation");
  EXPECT_EQ(text(cfg->fields[0].second), "w3c,jaeger");
  EXPECT_EQ(std::get<double>(cfg->fields[2].second), 1.0);

  std::map<std::string, std::string> md{
      {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}};
  tracing::MapCarrier carrier(md);
  // The tenant is put into the context before the server span starts, so call.ctx carries it on to
  // the request span, where it is expected as tenant_id.
  auto call = tracing::StartServerSpan(tenant::WithTenantID(base::Context::Background(), "t-42"),
                                       carrier, "/pluginv2.Data/QueryData");
  tracing::RequestSpanInfo info{"queryData", "vantora-pluma-datasource", 7};
  info.hasUser = true;
  info.userName = "admin";
  std::string seenTrace;
  // Runs the first callback inside a request span and returns the error from its outcome. The
  // second callback supplies the status source, here "downstream".
  base::Error err = tracing::TraceRequest(
      *tracing::DefaultTracer(), call.ctx, info,
      [&](const base::Context& ctx) {
        seenTrace = tracing::TraceIdFromContext(ctx);
        return tracing::RequestOutcome{"error", base::Error::New("upstream broke")};
      },
      [](const base::Context&) { return std::string("downstream"); });
  EXPECT_EQ(err.Message(), "upstream broke");
  EXPECT_EQ(seenTrace, "4bf92f3577b34da6a3ce929d0e0e4736");
  // Code 2 is UNKNOWN in gRPC; the server span is expected to carry both the number and an error
  // status.
  tracing::EndServerSpan(*call.span, 2, "upstream broke");

  tracerprovider::CloseTracing();  // flushes
  auto spans = receiver.WaitSpans(2);
  ASSERT_EQ(spans.size(), 2u);
  // Spans arrive in the order they ended. TraceRequest ended the request span before EndServerSpan
  // ran, so the child comes first.
  const auto& req = spans[0];
  const auto& srv = spans[1];
  // The leading slash of the gRPC method is dropped from the span name.
  EXPECT_EQ(srv.name(), "pluginv2.Data/QueryData");
  EXPECT_EQ(srv.kind(), tracingtest::otrace::Span::SPAN_KIND_SERVER);
  // OTLP carries ids as raw bytes, 16 for a trace and 8 for a span, so they are turned into hex
  // before comparing.
  EXPECT_EQ(tracing::ToHex(reinterpret_cast<const uint8_t*>(srv.trace_id().data()), 16),
            "4bf92f3577b34da6a3ce929d0e0e4736");
  // The parent is the span id from the incoming traceparent, which joins this call to the caller's
  // trace.
  EXPECT_EQ(tracing::ToHex(reinterpret_cast<const uint8_t*>(srv.parent_span_id().data()), 8), "00f067aa0ba902b7");
  EXPECT_EQ(attr(srv, "rpc.grpc.status_code"), "2");
  EXPECT_EQ(srv.status().code(), tracingtest::otrace::Status::STATUS_CODE_ERROR);

  EXPECT_EQ(req.name(), "sdk.queryData");
  EXPECT_EQ(req.trace_id(), srv.trace_id());
  // The request span hangs under the server span, not directly under the remote caller.
  EXPECT_EQ(req.parent_span_id(), srv.span_id());
  EXPECT_EQ(attr(req, "plugin_id"), "vantora-pluma-datasource");
  EXPECT_EQ(attr(req, "org_id"), "7");
  EXPECT_EQ(attr(req, "user"), "admin");
  EXPECT_EQ(attr(req, "datasource_name"), "<none>");
  EXPECT_EQ(attr(req, "tenant_id"), "t-42");
  EXPECT_EQ(attr(req, "request_status"), "error");
  EXPECT_EQ(attr(req, "status_source"), "downstream");
  // The first span of the call (the server span) owns the profile id.
  EXPECT_EQ(attr(srv, "tindra.profile.id"), tracing::ToHex(reinterpret_cast<const uint8_t*>(srv.span_id().data()), 8));
  EXPECT_EQ(attr(req, "tindra.profile.id"), "<none>");
  EXPECT_EQ(req.status().code(), tracingtest::otrace::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(req.status().message(), "upstream broke");
  // The returned error is recorded once, as a single exception event.
  ASSERT_EQ(req.events_size(), 1);
  EXPECT_EQ(req.events(0).name(), "exception");

  auto requests = receiver.Requests();
  ASSERT_FALSE(requests.empty());
  std::map<std::string, std::string> res;
  // Collects the resource attributes by key, so the checks below do not depend on their order.
  for (const auto& kv : requests[0].resource_spans(0).resource().attributes())
    res[kv.key()] = kv.value().string_value();
  EXPECT_EQ(res["service.name"], "vantora-pluma-datasource");
  // The build's own version wins over VT_PLUGIN_VERSION.
  EXPECT_EQ(res["service.version"], buildinfo::GetBuildInfo()->Version);
  EXPECT_NE(res["service.version"], "2.0.1");
  EXPECT_EQ(res["team"], "obs");
  EXPECT_EQ(res["telemetry.sdk.language"], "cpp");
  EXPECT_EQ(res.count("process.runtime.name"), 1u);
  // The plugin id given to SetupTracer serves as the instrumentation scope name as well as the
  // service name.
  EXPECT_EQ(requests[0].resource_spans(0).scope_spans(0).scope().name(), "vantora-pluma-datasource");
}

}  // namespace
