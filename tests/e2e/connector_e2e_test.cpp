// The connector through the real pluma executable: queries of both
// services of the embedded spec against a local request-echo server, in
// Arrow and JSON frame formats, a request-level error, and a health check.
#include <gtest/gtest.h>

#include "e2e/plugin_host.h"
#include "plugin/grpc_controller.grpc.pb.h"
#include "pluginv2/backend.grpc.pb.h"
#include "support/missing_peer.h"
#include "support/peers.h"

namespace {

const std::string kPluma = e2e::BuiltExecutable("src/pkg/pluma");

std::unique_ptr<grpc::ClientContext> callContext() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  return ctx;
}

pluginv2::PluginContext pluginContext() {
  pluginv2::PluginContext pc;
  pc.set_orgid(1);
  pc.set_pluginid("vantora-pluma-datasource");
  auto* ds = pc.mutable_datasourceinstancesettings();
  ds->set_id(7);
  ds->set_uid("ds-7");
  ds->set_name("echo");
  ds->set_jsondata("{}");
  ds->set_lastupdatedms(1700000000000);
  return pc;
}

TEST(ConnectorE2E, QueriesAndHealthThroughTheExecutable) {
  std::string why;
  auto echo = support::HttpbinServer::Start(&why);
  if (!echo) PLUMA_SKIP_WITHOUT_PEER() << why;
  e2e::PluginProcess p(kPluma, {},
                       {{"PLUMA_SERVER_URL_HTTPBIN", echo->URL()}, {"PLUMA_SERVER_URL_POSTMAN_ECHO", echo->URL()}});
  auto hs = p.ReadHandshake(std::chrono::seconds(30));
  ASSERT_TRUE(hs) << p.Stderr();
  auto ch = p.Connect(*hs);
  auto data = pluginv2::Data::NewStub(ch);

  for (auto format : {pluginv2::DataFrameFormat::ARROW, pluginv2::DataFrameFormat::JSON}) {
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = pluginContext();
    req.set_format(format);
    auto* a = req.add_queries();
    a->set_refid("A");
    a->set_json(R"({"serviceId":"httpbin"})");
    auto* b = req.add_queries();
    b->set_refid("B");
    b->set_json(R"({"serviceId":"postman_echo","queryType":"postman_get"})");
    pluginv2::QueryDataResponse resp;
    auto ctx = callContext();
    auto st = data->QueryData(ctx.get(), req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message() << p.Stderr();
    for (const char* ref : {"A", "B"}) {
      SCOPED_TRACE(ref);
      const auto& r = resp.responses().at(ref);
      EXPECT_EQ(r.error(), "");
      EXPECT_EQ(r.status(), 200);
      ASSERT_EQ(r.frames_size(), 1);
      if (format == pluginv2::DataFrameFormat::JSON) {
        EXPECT_NE(r.frames(0).find("\"executedQueryString\":\"" + echo->URL() + "/get\""), std::string::npos)
            << r.frames(0);
        EXPECT_NE(r.frames(0).find("pluma-http-client/1.1"), std::string::npos);
      } else {
        EXPECT_EQ(r.frames(0).substr(0, 6), "ARROW1");
      }
    }
  }

  // An unknown service fails the whole request.
  {
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = pluginContext();
    auto* a = req.add_queries();
    a->set_refid("A");
    a->set_json(R"({"serviceId":"nope"})");
    pluginv2::QueryDataResponse resp;
    auto ctx = callContext();
    auto st = data->QueryData(ctx.get(), req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "unknown service type nope in query A");
  }
  // Health of both services.
  {
    pluginv2::CheckHealthRequest req;
    *req.mutable_plugincontext() = pluginContext();
    pluginv2::CheckHealthResponse resp;
    auto ctx = callContext();
    auto st = pluginv2::Diagnostics::NewStub(ch)->CheckHealth(ctx.get(), req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.status(), pluginv2::CheckHealthResponse::OK);
    EXPECT_EQ(resp.message(), "health check succeeded for 'GET' query. health check succeeded for 'GET' query");
  }
  plugin::Empty in, out;
  auto ctx = callContext();
  EXPECT_TRUE(plugin::GRPCController::NewStub(ch)->Shutdown(ctx.get(), in, &out).ok());
  EXPECT_EQ(p.WaitExit(std::chrono::seconds(30)), 0) << p.Stderr();
}

// A password written in a server URL is used but never shown: not in the
// executed-query text of the frames, not in the plugin's log lines.
TEST(ConnectorE2E, ServerURLPasswordIsNotShown) {
  std::string why;
  auto echo = support::HttpbinServer::Start(&why);
  if (!echo) PLUMA_SKIP_WITHOUT_PEER() << why;
  const std::string hostPort = "127.0.0.1:" + std::to_string(echo->port());
  e2e::PluginProcess p(kPluma, {},
                       {{"PLUMA_SERVER_URL_HTTPBIN", "http://url-user:url-pa55-value@" + hostPort},
                        {"PLUMA_SERVER_URL_POSTMAN_ECHO", "http://url-user:url-pa55-value@127.0.0.1:1"}});
  auto hs = p.ReadHandshake(std::chrono::seconds(30));
  ASSERT_TRUE(hs) << p.Stderr();
  auto ch = p.Connect(*hs);
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = pluginContext();
  req.set_format(pluginv2::DataFrameFormat::JSON);
  auto* a = req.add_queries();
  a->set_refid("A");
  a->set_json(R"({"serviceId":"httpbin"})");
  auto* b = req.add_queries();
  b->set_refid("B");
  b->set_json(R"({"serviceId":"postman_echo","queryType":"postman_get"})");  // nobody listens
  pluginv2::QueryDataResponse resp;
  auto ctx = callContext();
  auto st = pluginv2::Data::NewStub(ch)->QueryData(ctx.get(), req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message() << p.Stderr();
  const auto& ok = resp.responses().at("A");
  EXPECT_EQ(ok.error(), "");
  ASSERT_EQ(ok.frames_size(), 1);
  EXPECT_NE(ok.frames(0).find("\"executedQueryString\":\"http://url-user:xxxxx@" + hostPort + "/get\""), std::string::npos)
      << ok.frames(0);
  const auto& failed = resp.responses().at("B");
  EXPECT_NE(failed.error(), "");
  ASSERT_EQ(failed.frames_size(), 1);
  for (const std::string& text : {failed.error(), failed.frames(0)})
    EXPECT_EQ(text.find("url-pa55-value"), std::string::npos) << text;
  EXPECT_NE(failed.frames(0).find("http://url-user:xxxxx@127.0.0.1:1/get"), std::string::npos) << failed.frames(0);

  plugin::Empty in, out;
  auto sctx = callContext();
  EXPECT_TRUE(plugin::GRPCController::NewStub(ch)->Shutdown(sctx.get(), in, &out).ok());
  EXPECT_EQ(p.WaitExit(std::chrono::seconds(30)), 0) << p.Stderr();
  EXPECT_NE(p.Stderr(), "");
  EXPECT_EQ(p.Stderr().find("url-pa55-value"), std::string::npos) << p.Stderr();
}

}  // namespace
