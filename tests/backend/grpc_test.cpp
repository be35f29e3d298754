// The served services in process: adapters, chain, automatic management and
// instance lookup behind a real gRPC server on a loopback port.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "backend/datasource/instance_provider.h"
#include "backend/middlewares.h"
#include "backend/serve.h"
#include "internal/automanagement/manager.h"
#include "pluginv2/backend.grpc.pb.h"

using namespace backend;

namespace {

// The last request a test instance was asked (the tests call one at a time).
QueryDataRequest lastRequest;

// Implements queries and health checks only. The tests for missing capabilities depend on this:
// adding a resource, stream or chunked handler here would change the status they expect.
class testInstance final : public instancemgmt::Instance, public QueryDataHandler, public CheckHealthHandler {
 public:
  base::Result<QueryDataResponsePtr> QueryData(const Ctx&, QueryDataRequest* req) override {
    // Copied because the test reads it after the call has returned. The copy also shares ownership
    // of the settings and user it points to, so these stay valid for the comparisons.
    lastRequest = *req;
    // Only the first query's RefID is looked at. The exception stands in for a crashing handler,
    // which the served chain must turn into an error status.
    if (!req->Queries.empty() && req->Queries[0].RefID == "panic") throw std::runtime_error("kaboom");
    auto r = NewQueryDataResponse();
    // One empty frame per RefID; a repeated RefID would overwrite its earlier response. No status
    // is set here, yet the first test expects 200 on the wire.
    for (const auto& q : req->Queries) r->Responses[q.RefID] = DataResponse(data::Frames{std::make_shared<data::Frame>("")});
    return r;
  }
  base::Result<CheckHealthResult> CheckHealth(const Ctx&, CheckHealthRequest*) override {
    return CheckHealthResult{HealthStatus::OK, "fine", ""};
  }
};

// GoogleTest makes a new fixture object for each test, so each one gets its own manager, server
// and port.
class ServedPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    auto factory = [](const base::Context&, const DataSourceInstanceSettings& s) -> base::Result<instancemgmt::InstancePtr> {
      // A data source named "broken" makes instance creation fail, which HealthAndMetrics uses to
      // see how a factory error reaches the client.
      if (s.Name == "broken") return base::Error::New("cannot build");
      return instancemgmt::InstancePtr(std::make_shared<testInstance>());
    };
    // One manager fills all the handler roles below, so a call for something testInstance lacks
    // still reaches a handler and has to be refused there.
    auto manager = std::make_shared<automanagement::Manager>(datasource::NewInstanceManager(factory));
    ServeOpts opts;
    opts.CheckHealthHandler = manager;
    opts.CallResourceHandler = manager;
    opts.QueryDataHandler = manager;
    opts.QueryChunkedDataHandler = manager;
    opts.StreamHandler = manager;
    auto mws = defaultHandlerMiddlewares();
    // A failed ASSERT leaves SetUp at once and the test body is skipped, but TearDown still runs.
    ASSERT_TRUE(mws.ok());
    opts.HandlerMiddlewares = *mws;
    auto serveOpts = GRPCServeOpts(opts);
    ASSERT_TRUE(serveOpts.ok());
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system pick a free port. The number is written to port only by
    // BuildAndStart, so the channel has to be created after it.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    plugins_ = grpcplugin::NewPluginSet(*serveOpts);  // entries own the services
    // Services must be registered before BuildAndStart. The builder does not take ownership of
    // them, so plugins_ has to live as long as the server.
    for (auto& [name, entry] : plugins_) entry->GRPCServer(builder);
    defaultGRPCMiddlewares(opts, builder);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    // server_ is null when SetUp failed before starting it. Shutdown without a deadline waits for
    // running calls to finish.
    if (server_) server_->Shutdown();
  }

  // Everything but the name is fixed, so two calls with the same name carry identical settings,
  // including the update time.
  static pluginv2::PluginContext pluginContext(std::string name = "ds") {
    pluginv2::PluginContext pc;
    pc.set_pluginid("vantora-pluma-datasource");
    auto* ds = pc.mutable_datasourceinstancesettings();
    ds->set_id(1);
    ds->set_name(name);
    ds->set_uid("u1");
    ds->set_lastupdatedms(1000);
    return pc;
  }

  // Members are destroyed in reverse order, so the server goes before the services it uses. Keep
  // plugins_ declared ahead of server_.
  grpcplugin::PluginSet plugins_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace

TEST_F(ServedPlugin, QueryDataAndPanicRecovery) {
  auto stub = pluginv2::Data::NewStub(channel_);
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = pluginContext();
  req.add_queries()->set_refid("A");
  pluginv2::QueryDataResponse resp;
  // A ClientContext may be used for one call only, hence a new one for each call in these tests.
  grpc::ClientContext c1;
  ASSERT_TRUE(stub->QueryData(&c1, req, &resp).ok());
  EXPECT_EQ(resp.responses().at("A").status(), 200);
  EXPECT_EQ(resp.responses().at("A").frames_size(), 1);

  req.mutable_queries(0)->set_refid("panic");
  grpc::ClientContext c2;
  auto st = stub->QueryData(&c2, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  // rfind with position 0 is a prefix test: it gives 0 only when the message starts with this
  // text. What follows the prefix is left open.
  EXPECT_EQ(st.error_message().rfind("panic triggered: ", 0), 0u) << st.error_message();

  // The same server must still answer normally after the exception.
  req.mutable_queries(0)->set_refid("A");
  grpc::ClientContext c3;
  EXPECT_TRUE(stub->QueryData(&c3, req, &resp).ok());
}

// The handler sees each call's request exactly as sent, also when calls
// repeat the same settings (made once and handed out again) and when one
// field of them, the user or the host configuration changes in between.
TEST_F(ServedPlugin, EveryCallSeesItsOwnRequest) {
  auto stub = pluginv2::Data::NewStub(channel_);
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = pluginContext("a data source with a long name");
  // pc, and q below, point into req, so each change edits the request that the next call sends.
  auto* pc = req.mutable_plugincontext();
  pc->mutable_datasourceinstancesettings()->set_jsondata(R"({"services":{"httpbin":{"enabled":true}}})");
  (*pc->mutable_datasourceinstancesettings()->mutable_decryptedsecurejsondata())["token"] = "a secret of some length";
  pc->mutable_user()->set_login("someone@example.com");
  pc->mutable_user()->set_name("Some One With A Long Name");
  (*pc->mutable_vantoraconfig())["VT_APP_URL"] = "http://vantora.example.com:3000/";
  (*req.mutable_headers())["X-Trace-Token"] = "header value that is long";
  auto* q = req.add_queries();
  q->set_refid("A");
  q->set_json(R"({"serviceId":"httpbin","params":{"a":"1"}})");
  // The changes add up: step 4 still carries the token of step 2 and the JSON of step 3. Steps 0
  // and 1 change nothing, so they send the same request twice. Steps 2 and 3 leave lastupdatedms
  // at 1000, so reuse decided by the update time alone would fail here.
  std::vector<std::function<void()>> changes = {
      [] {},
      [] {},
      [&] { (*pc->mutable_datasourceinstancesettings()->mutable_decryptedsecurejsondata())["token"] = "another secret"; },
      [&] { pc->mutable_datasourceinstancesettings()->set_jsondata(R"({"variables":{"x":"y"}})"); },
      [&] { pc->mutable_datasourceinstancesettings()->set_lastupdatedms(2000); },
      [&] { pc->mutable_user()->set_name("Someone Else Entirely"); },
      [&] { (*pc->mutable_vantoraconfig())["VT_APP_URL"] = "http://other.example.com/"; },
      [&] { pc->mutable_vantoraconfig()->clear(); },
      [&] { q->set_json(R"({"serviceId":"postman_echo"})"); },
  };
  // Holding these pointers keeps the first objects alive, so their addresses cannot be taken by
  // new ones and the pointer comparison in step 1 proves real reuse.
  std::shared_ptr<const DataSourceInstanceSettings> firstSettings;
  std::shared_ptr<const User> firstUser;
  for (size_t i = 0; i < changes.size(); i++) {
    changes[i]();
    pluginv2::QueryDataResponse resp;
    grpc::ClientContext c;
    ASSERT_TRUE(stub->QueryData(&c, req, &resp).ok()) << i;
    // This refers to the global copy, which the next call overwrites; what must last longer is
    // saved in firstSettings and firstUser.
    const PluginContext& got = lastRequest.PluginContext;
    ASSERT_TRUE(got.DataSourceInstanceSettings && got.User && got.VantoraConfig) << i;
    const auto& ds = pc->datasourceinstancesettings();
    EXPECT_EQ(got.PluginID, pc->pluginid()) << i;
    // The settings message gets no type in this test; the handler is expected to see the plugin id
    // there.
    EXPECT_EQ(got.DataSourceInstanceSettings->Type, pc->pluginid()) << i;
    EXPECT_EQ(got.DataSourceInstanceSettings->Name, ds.name()) << i;
    EXPECT_EQ(got.DataSourceInstanceSettings->JSONData, ds.jsondata()) << i;
    EXPECT_EQ(EpochMS(got.DataSourceInstanceSettings->Updated), ds.lastupdatedms()) << i;
    // Whole maps are compared, so a key left over from an earlier call fails as well as a wrong
    // value.
    EXPECT_EQ(got.DataSourceInstanceSettings->DecryptedSecureJSONData,
              SecureJSONData(ds.decryptedsecurejsondata().begin(), ds.decryptedsecurejsondata().end()))
        << i;
    EXPECT_EQ(got.User->Login, pc->user().login()) << i;
    EXPECT_EQ(got.User->Name, pc->user().name()) << i;
    // After step 7 the expected map is empty, but the config pointer itself must still be set.
    EXPECT_EQ(got.VantoraConfig->Config(), config::ConfigMap(pc->vantoraconfig().begin(), pc->vantoraconfig().end()))
        << i;
    EXPECT_EQ(lastRequest.Headers.at("X-Trace-Token"), "header value that is long") << i;
    ASSERT_EQ(lastRequest.Queries.size(), 1u) << i;
    EXPECT_EQ(lastRequest.Queries[0].RefID, "A") << i;
    EXPECT_EQ(lastRequest.Queries[0].JSON, q->json()) << i;
    // Unchanged, the settings and the user of the first call are reused.
    if (i == 0) {
      firstSettings = got.DataSourceInstanceSettings;
      firstUser = got.User;
    } else if (i == 1) {
      // Compares the pointers, not the contents: equal settings in a new object would fail.
      EXPECT_EQ(got.DataSourceInstanceSettings, firstSettings);
      EXPECT_EQ(got.User, firstUser);
    }
  }
}

TEST_F(ServedPlugin, MissingCapabilitiesAndSettings) {
  auto data = pluginv2::Data::NewStub(channel_);
  pluginv2::QueryChunkedDataRequest creq;
  *creq.mutable_plugincontext() = pluginContext();
  grpc::ClientContext c1;
  auto reader = data->QueryChunkedData(&c1, creq);
  pluginv2::QueryChunkedDataResponse msg;
  // Read returns false when the stream ends, for success and failure alike; only Finish tells
  // which.
  while (reader->Read(&msg)) {
  }
  auto st = reader->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "unimplemented");

  pluginv2::QueryDataRequest req;
  // No plugin context is set on this request, so the lookup fails before any instance is asked.
  req.add_queries()->set_refid("A");
  pluginv2::QueryDataResponse resp;
  grpc::ClientContext c2;
  st = data->QueryData(&c2, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "data source instance settings cannot be nil");

  auto adm = pluginv2::AdmissionControl::NewStub(channel_);
  pluginv2::AdmissionRequest areq;
  pluginv2::ValidationResponse aresp;
  grpc::ClientContext c3;
  // SetUp installs no admission handler, unlike the stream handler below, where the manager is set
  // and the instance lacks the capability.
  EXPECT_EQ(adm->ValidateAdmission(&c3, areq, &aresp).error_code(), grpc::StatusCode::UNIMPLEMENTED);

  auto stream = pluginv2::Stream::NewStub(channel_);
  pluginv2::SubscribeStreamRequest sreq;
  *sreq.mutable_plugincontext() = pluginContext();
  pluginv2::SubscribeStreamResponse sresp;
  grpc::ClientContext c4;
  st = stream->SubscribeStream(&c4, sreq, &sresp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "unimplemented");
}

TEST_F(ServedPlugin, HealthAndMetrics) {
  auto diag = pluginv2::Diagnostics::NewStub(channel_);
  pluginv2::CheckHealthRequest req;
  *req.mutable_plugincontext() = pluginContext("broken");
  pluginv2::CheckHealthResponse resp;
  grpc::ClientContext c1;
  // The call itself succeeds although the instance cannot be built; the failure is carried in the
  // response's status and message.
  ASSERT_TRUE(diag->CheckHealth(&c1, req, &resp).ok());
  EXPECT_EQ(resp.status(), pluginv2::CheckHealthResponse_HealthStatus_ERROR);
  EXPECT_EQ(resp.message(), "cannot build");

  // Only the settings are removed; the plugin id stays in the context.
  req.mutable_plugincontext()->clear_datasourceinstancesettings();
  grpc::ClientContext c2;
  ASSERT_TRUE(diag->CheckHealth(&c2, req, &resp).ok());
  EXPECT_EQ(resp.message(), "data source instance settings cannot be nil");

  pluginv2::CollectMetricsResponse mresp;
  grpc::ClientContext c3;
  ASSERT_TRUE(diag->CollectMetrics(&c3, pluginv2::CollectMetricsRequest(), &mresp).ok());
  const std::string& text = mresp.metrics().prometheus();
  // Only metric names are searched for, not values, so the result does not depend on how many
  // calls were counted before.
  EXPECT_NE(text.find("plugins_datasource_instances_total"), std::string::npos);
  EXPECT_NE(text.find("vantora_plugin_request_total"), std::string::npos);
  EXPECT_NE(text.find("grpc_server_handled_total"), std::string::npos);
}

TEST_F(ServedPlugin, ResourceWithoutCapability) {
  auto res = pluginv2::Resource::NewStub(channel_);
  pluginv2::CallResourceRequest req;
  *req.mutable_plugincontext() = pluginContext();
  grpc::ClientContext c;
  auto reader = res->CallResource(&c, req);
  pluginv2::CallResourceResponse msg;
  while (reader->Read(&msg)) {
  }
  // The refusal arrives as the final status of the stream, so the loop above has to drain it
  // first.
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::UNIMPLEMENTED);
}
