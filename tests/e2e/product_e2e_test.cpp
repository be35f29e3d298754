// The pluma executable as the host sees it: information mode, the command
// line, services that are not served, metrics collection and shutdown.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "e2e/plugin_host.h"
#include "e2e/resource_call.h"
#include "plugin/grpc_controller.grpc.pb.h"
#include "pluginv2/backend.grpc.pb.h"

namespace {

// Checks what a host can observe of the executable: exit codes, output streams, gRPC answers and
// the socket file. The information flags run to completion without a connection, while the serving
// tests read the handshake first, connect a channel from it and then call services. callResource
// builds a request and leaves the reading of the streamed answer to the shared helper. The last
// test sends Shutdown and waits for the exit before it looks at the socket and the log.
const std::string kPluma = e2e::BuiltExecutable("src/pkg/pluma");

// A ClientContext serves a single call and can be neither copied nor moved, so each call gets its
// own through a pointer. The deadline turns a hung plugin into a failed call instead of a blocked
// test.
std::unique_ptr<grpc::ClientContext> callContext() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  return ctx;
}

TEST(PlumaE2E, InformationModeAndCommandLine) {
  // Standard output is compared whole, standard error only by its beginning, so an empty errPrefix
  // accepts whatever was logged.
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out, errPrefix;
  };
  // The third row gives both flags and expects the version alone, so the version wins although it
  // comes second. An unknown flag must exit with 2 and print nothing to standard output.
  const Case cases[] = {
      {{"-version"}, 0, std::string(PLUMA_VERSION) + "\n", ""},
      {{"--buildinfo"}, 0, "{\"time\":1793119203533,\"pluginID\":\"" PLUMA_PLUGIN_ID "\",\"version\":\"" PLUMA_VERSION "\"}\n", ""},
      {{"-buildinfo", "-version=true"}, 0, std::string(PLUMA_VERSION) + "\n", ""},
      {{"-nope"}, 2, "", "flag provided but not defined: -nope\nUsage of "},
  };
  for (const auto& c : cases) {
    std::string dir = e2e::MakeTempDir();
    e2e::PluginProcess p(kPluma, c.args, {{"PLUGIN_UNIX_SOCKET_DIR", dir}});
    EXPECT_EQ(p.WaitExit(std::chrono::seconds(30)), c.exit) << c.args[0];
    EXPECT_EQ(p.Stdout(), c.out);
    // Searching backwards from position 0 can match only at the start: the result is 0 for a
    // prefix and npos otherwise.
    EXPECT_EQ(p.Stderr().rfind(c.errPrefix, 0), 0u) << p.Stderr();
    // Nothing was served: no socket was created.
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    std::filesystem::remove_all(dir);
  }
}

// The manifest the host reads names the id and version the executable
// reports; both are generated from the one place CMake holds them.
TEST(PlumaE2E, ManifestMatchesTheExecutable) {
  std::ifstream in(std::filesystem::path(e2e::BuiltExecutable("src/pkg/pluma")).parent_path() / "plugin.json");
  std::stringstream manifest;
  // If the manifest cannot be opened the text stays empty and the three lookups below fail.
  manifest << in.rdbuf();
  // The match includes the single space after the colon, so reformatting the manifest breaks these
  // checks even when the values agree.
  EXPECT_NE(manifest.str().find("\"id\": \"" PLUMA_PLUGIN_ID "\""), std::string::npos) << manifest.str();
  EXPECT_NE(manifest.str().find("\"version\": \"" PLUMA_VERSION "\""), std::string::npos) << manifest.str();
  EXPECT_NE(manifest.str().find("\"executable\": \"pluma\""), std::string::npos) << manifest.str();
}

using e2e::ResourceAnswer;

ResourceAnswer callResource(const std::shared_ptr<grpc::Channel>& ch, const std::string& method, const std::string& path) {
  pluginv2::CallResourceRequest req;
  auto* pc = req.mutable_plugincontext();
  pc->set_pluginid("vantora-pluma-datasource");
  auto* ds = pc->mutable_datasourceinstancesettings();
  ds->set_id(3);
  ds->set_uid("routes");
  ds->set_jsondata("{}");
  req.set_method(method);
  // The path travels without its leading slash while the URL keeps it: "/spec/query" is sent as
  // path "spec/query". An empty path would make substr throw.
  req.set_path(path.substr(1));
  req.set_url(path);
  auto ctx = callContext();
  return e2e::CallResource(ch, ctx.get(), req);
}

TEST(PlumaE2E, EditorRoutesThroughCallResource) {
  e2e::PluginProcess p(kPluma, {}, {});
  auto hs = p.ReadHandshake(std::chrono::seconds(30));
  ASSERT_TRUE(hs) << p.Stderr();
  auto ch = p.Connect(*hs);
  auto spec = callResource(ch, "GET", "/spec/query");
  EXPECT_EQ(spec.code, 200);
  // Indexing a missing header yields an empty string, so its absence fails the comparison.
  EXPECT_EQ(spec.headers["Content-Type"], "application/json");
  EXPECT_NE(spec.body.find(R"("services":["httpbin","postman_echo"])"), std::string::npos) << spec.body;
  auto missing = callResource(ch, "GET", "/nope");
  EXPECT_EQ(missing.code, 404);
  // A URL whose path holds a broken escape cannot be parsed: the call fails.
  {
    // Built by hand because the shared helper expects the stream to finish with an OK status,
    // which this call must not do.
    pluginv2::CallResourceRequest req;
    req.mutable_plugincontext()->set_pluginid("vantora-pluma-datasource");
    req.mutable_plugincontext()->mutable_datasourceinstancesettings()->set_id(3);
    req.set_method("GET");
    req.set_path("spec%zz");
    req.set_url("/spec%zz?x=%zz");
    auto ctx = callContext();
    auto reader = pluginv2::Resource::NewStub(ch)->CallResource(ctx.get(), req);
    pluginv2::CallResourceResponse msg;
    // A first Read that returns false means the stream ended without a message; Finish then gives
    // the reason.
    EXPECT_FALSE(reader->Read(&msg));
    auto st = reader->Finish();
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.error_message().find(R"(invalid URL escape "%zz")"), std::string::npos) << st.error_message();
  }
  auto wrongMethod = callResource(ch, "DELETE", "/spec");
  // The route exists but not for this method, so the answer is 405 with an Allow header, not the
  // 404 of an unknown path.
  EXPECT_EQ(wrongMethod.code, 405);
  EXPECT_NE(wrongMethod.headers["Allow"].find("GET"), std::string::npos);
}

TEST(PlumaE2E, ServesUntilShutdown) {
  e2e::PluginProcess p(kPluma, {}, {});
  auto hs = p.ReadHandshake(std::chrono::seconds(30));
  ASSERT_TRUE(hs) << p.Stderr();
  auto ch = p.Connect(*hs);

  // Services this plugin does not register answer "unimplemented".
  {
    pluginv2::AdmissionRequest req;
    pluginv2::ValidationResponse resp;
    auto ctx = callContext();
    EXPECT_EQ(pluginv2::AdmissionControl::NewStub(ch)->ValidateAdmission(ctx.get(), req, &resp).error_code(),
              grpc::StatusCode::UNIMPLEMENTED);
    pluginv2::ConversionRequest creq;
    pluginv2::ConversionResponse cresp;
    auto cctx = callContext();
    EXPECT_EQ(pluginv2::ResourceConversion::NewStub(ch)->ConvertObjects(cctx.get(), creq, &cresp).error_code(),
              grpc::StatusCode::UNIMPLEMENTED);
  }
  // Metrics come from the registry in the Prometheus text format.
  {
    pluginv2::CollectMetricsRequest req;
    pluginv2::CollectMetricsResponse resp;
    auto ctx = callContext();
    ASSERT_TRUE(pluginv2::Diagnostics::NewStub(ch)->CollectMetrics(ctx.get(), req, &resp).ok());
    EXPECT_NE(resp.metrics().prometheus().find("# TYPE process_resident_memory_bytes gauge"), std::string::npos);
  }
  plugin::Empty in, out;
  auto ctx = callContext();
  EXPECT_TRUE(plugin::GRPCController::NewStub(ch)->Shutdown(ctx.get(), in, &out).ok());
  // The socket and the log are examined only after the exit, because the closing log entry is
  // written as the server ends.
  EXPECT_EQ(p.WaitExit(std::chrono::seconds(30)), 0) << p.Stderr();
  EXPECT_FALSE(std::filesystem::exists(hs->address));
  // The serving loop reports what it serves and when it ends.
  std::string err = p.Stderr();
  EXPECT_NE(err.find(R"("@message":"Serving plugin")"), std::string::npos) << err;
  // Matched as raw text, so the order of the names counts as well as their presence.
  EXPECT_NE(err.find(R"("plugins":["data","diagnostics","resource","stream"])"), std::string::npos) << err;
  EXPECT_NE(err.find(R"("@message":"Plugin server exited")"), std::string::npos) << err;
}

// A plugin that cannot start serving says why, writes no handshake line and
// ends with a non-zero status, so the host reports a plugin that did not
// start rather than one that quit normally.
TEST(PlumaE2E, FailedStartEndsWithNonZeroStatus) {
  e2e::PluginProcess p(kPluma, {}, {{"PLUGIN_UNIX_SOCKET_DIR", "/nonexistent/pluma"}});
  EXPECT_EQ(p.WaitExit(std::chrono::seconds(30)), 1) << p.Stderr();
  EXPECT_EQ(p.Stdout(), "");
  // Reported once, by the serving loop.
  const std::string err = p.Stderr(), logged = "createtemp /nonexistent/pluma/plugin*: no such file or directory";
  EXPECT_NE(err.find(R"("@message":"plugin init error")"), std::string::npos) << err;
  size_t at = err.find(logged);
  EXPECT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(logged, at + 1), std::string::npos) << err;
}

}  // namespace
