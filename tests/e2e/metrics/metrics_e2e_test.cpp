// The metrics a real plugin process exposes after serving queries, health
// checks and resource calls: accepted by promtool and holding the request
// series of each outcome.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <map>
#include <sstream>

#include "e2e/plugin_host.h"
#include "plugin/grpc_controller.grpc.pb.h"
#include "pluginv2/backend.grpc.pb.h"
#include "support/missing_peer.h"
#include "support/peers.h"

namespace {

// A port held by this test for its whole run: refused while the socket is
// only bound, then accepting but never answering once it listens, so the
// caller waits until it gives up.
struct HeldPort {
  int fd = -1;
  int port = 0;
  HeldPort() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  void Stall() { listen(fd, 16); }
  ~HeldPort() { close(fd); }
};

pluginv2::PluginContext pluginContext() {
  pluginv2::PluginContext pc;
  pc.set_orgid(1);
  pc.set_pluginid("vantora-pluma-datasource");
  auto* ds = pc.mutable_datasourceinstancesettings();
  ds->set_id(7);
  ds->set_uid("metrics-ds");
  ds->set_name("Metrics DS");
  ds->set_jsondata("{}");
  ds->set_lastupdatedms(1);
  return pc;
}

// Runs one query; with cancelAfterMs > 0 the host cancels the call then.
grpc::Status query(const std::shared_ptr<grpc::Channel>& ch, const std::string& service, int cancelAfterMs,
                   pluginv2::QueryDataResponse* resp) {
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = pluginContext();
  auto* q = req.add_queries();
  q->set_refid("A");
  q->set_json(R"({"serviceId":")" + service + R"(","params":{}})");
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  std::thread canceller;
  if (cancelAfterMs > 0) {
    canceller = std::thread([&ctx, cancelAfterMs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(cancelAfterMs));
      ctx.TryCancel();
    });
  }
  grpc::Status st = pluginv2::Data::NewStub(ch)->QueryData(&ctx, req, resp);
  if (canceller.joinable()) canceller.join();
  return st;
}

// Sample lines of the exposition keyed by "name{labels}".
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

double valueOf(const std::map<std::string, double>& s, const std::string& prefix, const std::vector<std::string>& has) {
  double total = 0;
  for (const auto& [k, v] : s) {
    if (k.rfind(prefix + "{", 0) != 0) continue;
    bool all = true;
    for (const auto& h : has) all = all && k.find(h) != std::string::npos;
    if (all) total += v;
  }
  return total;
}

TEST(MetricsE2E, ExpositionAfterRealTraffic) {
  std::string why;
  auto httpbin = support::HttpbinServer::Start(&why);
  if (!httpbin) PLUMA_SKIP_WITHOUT_PEER() << why;
  HeldPort other;
  e2e::PluginProcess p(e2e::BuiltExecutable("src/pkg/pluma"), {},
                       {{"PLUMA_SERVER_URL_HTTPBIN", httpbin->URL()},
                        {"PLUMA_SERVER_URL_POSTMAN_ECHO", "http://127.0.0.1:" + std::to_string(other.port)}});
  auto hs = p.ReadHandshake(std::chrono::seconds(30));
  ASSERT_TRUE(hs) << p.Stderr();
  auto ch = p.Connect(*hs);

  pluginv2::QueryDataResponse ok, cancelled, refused;
  ASSERT_TRUE(query(ch, "httpbin", 0, &ok).ok());
  ASSERT_EQ(ok.responses().count("A"), 1u);
  EXPECT_EQ(ok.responses().at("A").error(), "");
  // Nobody listens on the other service's port: a downstream error.
  ASSERT_TRUE(query(ch, "postman_echo", 0, &refused).ok()) << p.Stderr();
  ASSERT_EQ(refused.responses().count("A"), 1u);
  EXPECT_EQ(refused.responses().at("A").errorsource(), "downstream");
  {
    pluginv2::CheckHealthRequest req;
    *req.mutable_plugincontext() = pluginContext();
    pluginv2::CheckHealthResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    EXPECT_TRUE(pluginv2::Diagnostics::NewStub(ch)->CheckHealth(&ctx, req, &resp).ok());
  }
  {
    pluginv2::CallResourceRequest req;
    *req.mutable_plugincontext() = pluginContext();
    req.set_method("GET");
    req.set_path("ping");
    req.set_url("/ping");
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    auto reader = pluginv2::Resource::NewStub(ch)->CallResource(&ctx, req);
    pluginv2::CallResourceResponse msg;
    while (reader->Read(&msg)) {
    }
    reader->Finish();
  }
  // Now the upstream accepts but never answers, and the host cancels.
  other.Stall();
  EXPECT_EQ(query(ch, "postman_echo", 300, &cancelled).error_code(), grpc::StatusCode::CANCELLED);
  // The cancelled call is counted once the plugin has seen it end.
  std::string text;
  for (int i = 0; i < 100; i++) {
    pluginv2::CollectMetricsRequest req;
    pluginv2::CollectMetricsResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    ASSERT_TRUE(pluginv2::Diagnostics::NewStub(ch)->CollectMetrics(&ctx, req, &resp).ok());
    text = resp.metrics().prometheus();
    if (valueOf(samples(text), "vantora_plugin_request_total", {"status=\"cancelled\""}) > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  auto s = samples(text);
  const std::string q = "endpoint=\"queryData\"";
  EXPECT_EQ(valueOf(s, "vantora_plugin_request_total", {q, "status=\"ok\"", "status_source=\"plugin\""}), 1) << text;
  EXPECT_EQ(valueOf(s, "vantora_plugin_request_total", {q, "status=\"error\"", "status_source=\"downstream\""}), 1)
      << text;
  EXPECT_EQ(valueOf(s, "vantora_plugin_request_total", {q, "status=\"cancelled\""}), 1) << text;
  EXPECT_EQ(valueOf(s, "vantora_plugin_request_total", {"endpoint=\"checkHealth\""}), 1) << text;
  EXPECT_EQ(valueOf(s, "vantora_plugin_request_total", {"endpoint=\"callResource\""}), 1) << text;
  EXPECT_EQ(valueOf(s, "grpc_server_handled_total", {"grpc_method=\"QueryData\""}), 3) << text;
  EXPECT_GE(valueOf(s, "grpc_server_started_total", {"grpc_method=\"CollectMetrics\""}), 1) << text;
  EXPECT_EQ(s["plugins_datasource_instances_total"], 1) << text;
  EXPECT_GT(s["process_resident_memory_bytes"], 0) << text;
  // Every upstream call is counted and timed: the httpbin query and health
  // check were answered, the other service's calls got no answer.
  EXPECT_EQ(valueOf(s, "pluma_upstream_requests_total", {"service=\"httpbin\"", "status_code=\"200\""}), 2) << text;
  EXPECT_GE(valueOf(s, "pluma_upstream_requests_total", {"service=\"postman_echo\"", "status_code=\"error\""}), 2)
      << text;
  EXPECT_EQ(valueOf(s, "pluma_upstream_request_duration_seconds_count", {"service=\"httpbin\""}), 2) << text;
  EXPECT_NE(text.find("# TYPE pluma_upstream_request_duration_seconds histogram"), std::string::npos) << text;
  // The answer's debug line names its status, duration and size.
  EXPECT_NE(p.Stderr().find(R"("@message":"received HTTP response")"), std::string::npos);
  EXPECT_NE(p.Stderr().find(R"("statusCode":200)"), std::string::npos) << p.Stderr();
  EXPECT_NE(p.Stderr().find(R"("size":)"), std::string::npos);
  // The downstream failure was an answer, not a failed request: its entry
  // carries the source, and the error was logged with it.
  EXPECT_NE(p.Stderr().find(R"("statusSource":"downstream")"), std::string::npos);

  // promtool, the exposition format's own checker, accepts it.
  if (access("/usr/bin/promtool", X_OK) == 0) {
    std::string path = support::TempDir("pluma-metrics") + "/metrics.txt";
    support::WriteFile(path, text);
    EXPECT_TRUE(support::Run("/usr/bin/promtool check metrics < " + path + " > " + path + ".out 2>&1"))
        << support::ReadFile(path + ".out");
  }

  plugin::Empty in, out;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  plugin::GRPCController::NewStub(ch)->Shutdown(&ctx, in, &out);
  EXPECT_EQ(p.WaitExit(std::chrono::seconds(30)), 0);
}

}  // namespace
