// Server spans of the served services: every call continues the caller's
// trace from its metadata, the request span is its child, the call's status
// ends it, and with tracing off the log lines still carry the caller's
// trace id. Own executable: it replaces the process-wide tracer provider.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "backend/datasource/instance_provider.h"
#include "backend/log/logger.h"
#include "backend/middlewares.h"
#include "backend/serve.h"
#include "backend/tracing/global.h"
#include "backend/tracing/sdk.h"
#include "internal/automanagement/manager.h"
#include "pluginv2/backend.grpc.pb.h"

using namespace backend;

namespace {

constexpr const char* kTraceId = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr const char* kHostSpanId = "00f067aa0ba902b7";
// The W3C header form: version, trace id, the caller's span id, flags. The 01 marks the trace as
// sampled, which a parent-based sampler follows.
const std::string kTraceparent = std::string("00-") + kTraceId + "-" + kHostSpanId + "-01";

// A data source with a different outcome per call: queries succeed unless the first RefID is
// panic, health checks fail with an error, and a resource call sends one response with status 200.
// It has no stream handler, which is what makes RunStream end as unimplemented below.
class testInstance final : public instancemgmt::Instance,
                           public QueryDataHandler,
                           public CheckHealthHandler,
                           public CallResourceHandler {
 public:
  base::Result<QueryDataResponsePtr> QueryData(const Ctx&, QueryDataRequest* req) override {
    if (!req->Queries.empty() && req->Queries[0].RefID == "panic") throw std::runtime_error("kaboom");
    auto r = NewQueryDataResponse();
    for (const auto& q : req->Queries) r->Responses[q.RefID] = DataResponse(data::Frames{});
    return r;
  }
  base::Result<CheckHealthResult> CheckHealth(const Ctx&, CheckHealthRequest*) override {
    return base::Error::New("health exploded");
  }
  base::Error CallResource(const Ctx&, CallResourceRequest*, CallResourceResponseSender* sender) override {
    CallResourceResponse r;
    r.Status = 200;
    return sender->Send(r);
  }
};

// Keeps every finished span.
class recorder final : public tracing::SpanProcessor {
 public:
  // Served calls end their spans on the server's threads while the test thread reads the list,
  // hence the lock.
  void OnEnd(tracing::SpanDataPtr span) override {
    std::lock_guard<std::mutex> l(mu_);
    spans_.push_back(std::move(span));
  }
  base::Error ForceFlush(const base::Context&) override { return {}; }
  base::Error Shutdown(const base::Context&) override { return {}; }
  // Returns copies, so the caller's spans stay as they are when Clear or a later call changes the
  // list.
  std::vector<tracing::SpanData> Spans() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<tracing::SpanData> out;
    for (const auto& s : spans_) out.push_back(*s);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    spans_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<tracing::SpanDataPtr> spans_;
};

// Renders string and int64 values as text, so a number 0 and a string 0 both compare as 0. Other
// types and a missing key give marker texts that no check here expects, so they fail the
// comparison.
std::string attr(const tracing::SpanData& s, const std::string& key) {
  for (const auto& kv : s.attributes)
    if (kv.key == key) {
      if (auto* str = std::get_if<std::string>(&kv.value)) return *str;
      if (auto* i = std::get_if<int64_t>(&kv.value)) return std::to_string(*i);
      return "?";
    }
  return "<none>";
}

// The result points into the given vector, so it is valid only until that vector is changed or
// destroyed. With several spans of the same name the first one wins; null means there was none.
const tracing::SpanData* named(const std::vector<tracing::SpanData>& spans, const std::string& name) {
  for (const auto& s : spans)
    if (s.name == name) return &s;
  return nullptr;
}

// The served services on a loopback port, with the tracer provider given.
class servedPlugin {
 public:
  // The provider and the default tracer are installed before the server starts, so they are in
  // place when the first call arrives. Services and middlewares go to the builder before
  // BuildAndStart, since later changes to a builder do not reach a server already built.
  explicit servedPlugin(tracing::TracerProviderPtr provider) {
    tracing::SetTracerProvider(provider);
    tracing::InitDefaultTracer(std::make_shared<tracing::contextualTracer>(provider->GetTracer("test")));
    auto factory = [](const base::Context&, const DataSourceInstanceSettings&) -> base::Result<instancemgmt::InstancePtr> {
      return instancemgmt::InstancePtr(std::make_shared<testInstance>());
    };
    auto manager = std::make_shared<automanagement::Manager>(datasource::NewInstanceManager(factory));
    ServeOpts opts;
    opts.CheckHealthHandler = manager;
    opts.CallResourceHandler = manager;
    opts.QueryDataHandler = manager;
    opts.StreamHandler = manager;
    opts.HandlerMiddlewares = defaultHandlerMiddlewares().value();
    plugins_ = grpcplugin::NewPluginSet(GRPCServeOpts(opts).value());
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system pick a free one; BuildAndStart fills in the variable, so the channel
    // can be made only after it.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    for (auto& [name, entry] : plugins_) entry->GRPCServer(builder);
    defaultGRPCMiddlewares(opts, builder);
    server_ = builder.BuildAndStart();
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  }
  ~servedPlugin() {
    // Shutdown waits for running calls, so none of them is still being served when the tracing
    // globals are reset.
    server_->Shutdown();
    tracing::SetTracerProvider(nullptr);
    tracing::InitDefaultTracer(nullptr);
  }
  std::shared_ptr<grpc::Channel> channel;

 private:
  // Declared before server_ and so destroyed after it: the entries outlive the server they were
  // registered with.
  grpcplugin::PluginSet plugins_;
  std::unique_ptr<grpc::Server> server_;
};

// The org id 3 is looked for again as the request span's org_id attribute, so the two must change
// together.
pluginv2::PluginContext pluginContext() {
  pluginv2::PluginContext pc;
  pc.set_pluginid("vantora-pluma-datasource");
  pc.set_orgid(3);
  auto* ds = pc.mutable_datasourceinstancesettings();
  ds->set_id(1);
  ds->set_name("ds");
  ds->set_uid("u1");
  ds->set_lastupdatedms(1000);
  return pc;
}

// A ClientContext serves a single call, so each call gets its own. For a streaming call it has to
// outlive the reader, which is why those cases keep it in a variable instead of passing a
// temporary.
std::unique_ptr<grpc::ClientContext> hostCall() {
  auto c = std::make_unique<grpc::ClientContext>();
  c->AddMetadata("traceparent", kTraceparent);
  return c;
}

}  // namespace

TEST(ServerSpans, ContinueHostTraceAndEndWithCallStatus) {
  auto rec = std::make_shared<recorder>();
  auto provider = std::make_shared<tracing::SdkTracerProvider>(tracing::ParentBased(tracing::AlwaysSample()), rec,
                                                               tracing::Resource{});
  servedPlugin plugin(provider);
  auto data = pluginv2::Data::NewStub(plugin.channel);

  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = pluginContext();
  req.add_queries()->set_refid("A");
  pluginv2::QueryDataResponse resp;
  ASSERT_TRUE(data->QueryData(hostCall().get(), req, &resp).ok());

  // Read right after the reply without waiting, so a span has to end before the host sees the
  // call's status.
  auto spans = rec->Spans();
  const auto* server = named(spans, "pluginv2.Data/QueryData");
  const auto* request = named(spans, "sdk.queryData");
  ASSERT_TRUE(server && request) << spans.size();
  EXPECT_EQ(server->kind, tracing::SpanKind::Server);
  EXPECT_EQ(server->spanContext.traceId.Hex(), kTraceId);
  EXPECT_EQ(server->parentSpanId.Hex(), kHostSpanId);
  EXPECT_EQ(attr(*server, "rpc.system"), "grpc");
  EXPECT_EQ(attr(*server, "rpc.service"), "pluginv2.Data");
  EXPECT_EQ(attr(*server, "rpc.method"), "QueryData");
  EXPECT_EQ(attr(*server, "rpc.grpc.status_code"), "0");
  EXPECT_EQ(server->statusCode, tracing::StatusCode::Unset);
  EXPECT_EQ(request->spanContext.traceId.Hex(), kTraceId);
  // Three links in one trace: the host's span is the parent of the server span, which is the
  // parent of the request span.
  EXPECT_EQ(request->parentSpanId, server->spanContext.spanId);
  EXPECT_EQ(attr(*request, "org_id"), "3");

  // Failed calls: a handler error, a panic, a streaming call without
  // capability; each span carries the status the host receives.
  struct Case {
    std::string name;
    std::function<grpc::Status()> call;
    int code;
    std::string message;
  };
  // Code 2 is UNKNOWN and 12 is UNIMPLEMENTED. The last row is a call that succeeds: its span
  // stays Unset with an empty message.
  const std::vector<Case> cases = {
      {"pluginv2.Diagnostics/CheckHealth",
       [&] {
         pluginv2::CheckHealthRequest h;
         *h.mutable_plugincontext() = pluginContext();
         pluginv2::CheckHealthResponse hr;
         return pluginv2::Diagnostics::NewStub(plugin.channel)->CheckHealth(hostCall().get(), h, &hr);
       },
       2, "health exploded"},
      {"pluginv2.Data/QueryData",
       [&] {
         pluginv2::QueryDataRequest p = req;
         p.mutable_queries(0)->set_refid("panic");
         return data->QueryData(hostCall().get(), p, &resp);
       },
       2, "panic triggered: kaboom"},
      {"pluginv2.Stream/RunStream",
       [&] {
         pluginv2::RunStreamRequest r;
         *r.mutable_plugincontext() = pluginContext();
         auto c = hostCall();
         auto reader = pluginv2::Stream::NewStub(plugin.channel)->RunStream(c.get(), r);
         pluginv2::StreamPacket pkt;
         while (reader->Read(&pkt)) {
         }
         return reader->Finish();
       },
       12, "unimplemented"},
      {"pluginv2.Resource/CallResource",
       [&] {
         pluginv2::CallResourceRequest r;
         *r.mutable_plugincontext() = pluginContext();
         auto c = hostCall();
         auto reader = pluginv2::Resource::NewStub(plugin.channel)->CallResource(c.get(), r);
         pluginv2::CallResourceResponse msg;
         while (reader->Read(&msg)) {
         }
         return reader->Finish();
       },
       0, ""},
  };
  for (const auto& c : cases) {
    // Without this the QueryData row would find the span of the first, successful call, because
    // named returns the first match.
    rec->Clear();
    grpc::Status st = c.call();
    EXPECT_EQ(st.error_code(), c.code) << c.name << ": " << st.error_message();
    // Assigning here invalidates server and request, which point into the old contents; they are
    // not used after this.
    spans = rec->Spans();
    const auto* s = named(spans, c.name);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->parentSpanId.Hex(), kHostSpanId) << c.name;
    EXPECT_EQ(attr(*s, "rpc.grpc.status_code"), std::to_string(c.code)) << c.name;
    EXPECT_EQ(s->statusCode, c.code ? tracing::StatusCode::Error : tracing::StatusCode::Unset) << c.name;
    EXPECT_EQ(s->statusMessage, c.message) << c.name;
  }
}

TEST(ServerSpans, DisabledTracingKeepsHostTraceIdInLogLines) {
  // mkstemp writes the chosen name over the X's, so this has to be a writable array.
  char path[] = "/tmp/server-span-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  int old = log::SetSinkForTesting(fd);
  {
    // The inner block ends the plugin's life, and with it the server, before the sink is put back
    // and the file closed, so the call's lines all have the file as their sink.
    servedPlugin plugin(std::make_shared<tracing::NoopTracerProvider>());
    pluginv2::CheckHealthRequest h;
    *h.mutable_plugincontext() = pluginContext();
    pluginv2::CheckHealthResponse hr;
    EXPECT_EQ(pluginv2::Diagnostics::NewStub(plugin.channel)->CheckHealth(hostCall().get(), h, &hr).error_code(),
              grpc::StatusCode::UNKNOWN);
  }
  log::SetSinkForTesting(old);
  close(fd);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(path);
  int withTraceId = 0;
  std::string line;
  while (std::getline(text, line)) {
    // Other log lines are skipped. The count goes up for each request line, with or without the
    // id; the one health check must yield exactly two.
    if (line.find("Plugin Request") == std::string::npos) continue;
    EXPECT_NE(line.find(std::string("\"traceId\":\"") + kTraceId + "\""), std::string::npos) << line;
    withTraceId++;
  }
  EXPECT_EQ(withTraceId, 2) << text.str();
}
