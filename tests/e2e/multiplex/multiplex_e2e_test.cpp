// A host that multiplexes: the real executable with PLUGIN_MULTIPLEX_GRPC
// set, driven by an independent yamux client (yamux_host.js) that runs gRPC
// over HTTP/2 on its streams, plain and with automatic mutual TLS.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "e2e/plugin_host.h"
#include "plugin/grpc_controller.grpc.pb.h"
#include "support/missing_peer.h"
#include "support/peers.h"

namespace {

// Drives the plugin through a Node client and judges the run by the lines that client prints. The
// parameterised test passes the handshake's address and certificate to the script in a JSON file,
// waits for the script to finish, and only then expects the plugin to exit, since the test itself
// sends no stop. One echo server is shared by the plain and the mutual TLS run. A second test
// checks that other values of the variable leave an ordinary gRPC channel usable.
const std::string kPluma = e2e::BuiltExecutable("src/pkg/pluma");

// Without the variable the script path is relative, so the test must then run from the source
// root.
std::string sourceDir() {
  const char* d = std::getenv("PLUMA_SOURCE_DIR");
  return d ? d : ".";
}

// PEM text spans lines, so a newline becomes a backslash and an n; a quote or backslash gets a
// backslash in front. The three characters a"b become the six characters "a\"b".
std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Runs the client; its output, or empty when it failed to start.
std::string runHost(const std::string& dir, const std::string& config) {
  std::string path = dir + "/host.json";
  // The temporary stream closes at the end of this statement, so the file is complete before node
  // opens it.
  std::ofstream(path) << config;
  std::string cmd = "node " + sourceDir() + "/tests/e2e/multiplex/yamux_host.js " + path + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // A failed run adds a line instead of replacing the output, so what the script printed before
    // failing still reaches the test's message.
    if (pclose(p) != 0) out += "\nexit status non-zero";
  }
  return out;
}

class MultiplexE2E : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    auto started = support::HttpbinServer::Start(&why);
    // Moved to the heap so that it outlives this function. If the start failed, echo_ stays null
    // and the test skips with the stored reason.
    if (started) echo_ = new support::HttpbinServer(std::move(*started));
    whyNoEcho_ = why;
  }
  static void TearDownTestSuite() {
    delete echo_;
    echo_ = nullptr;
  }
  static support::HttpbinServer* echo_;
  static std::string whyNoEcho_;
};
support::HttpbinServer* MultiplexE2E::echo_ = nullptr;
std::string MultiplexE2E::whyNoEcho_;

TEST_P(MultiplexE2E, StreamsCarryTheGRPCServer) {
  if (!echo_) PLUMA_SKIP_WITHOUT_PEER() << whyNoEcho_;
  const bool mtls = GetParam();
  std::string dir = e2e::MakeTempDir();
  std::map<std::string, std::string> env = {{"PLUGIN_MULTIPLEX_GRPC", "true"},
                                            {"PLUGIN_UNIX_SOCKET_DIR", dir},
                                            {"PLUMA_SERVER_URL_HTTPBIN", echo_->URL()}};
  e2e::ClientIdentity id = e2e::GenerateClientIdentity();
  // The identity goes into the script's config in both modes; only this variable asks the plugin
  // for mutual TLS.
  if (mtls) env["PLUGIN_CLIENT_CERT"] = id.certPEM;
  e2e::PluginProcess p(kPluma, {}, env);
  auto hs = p.ReadHandshake(std::chrono::seconds(30));
  ASSERT_TRUE(hs) << p.Stderr();
  ASSERT_EQ(hs->fields.size(), 7u);
  EXPECT_EQ(hs->fields[6], "true");
  // A server certificate must be offered exactly when a client one was given.
  EXPECT_EQ(hs->certBase64.empty(), !mtls);

  std::string config = "{\"socket\":" + jsonString(hs->address) + ",\"serverCertBase64\":" +
                       jsonString(hs->certBase64) + ",\"clientCert\":" + jsonString(id.certPEM) +
                       ",\"clientKey\":" + jsonString(id.keyPEM) + "}";
  std::string out = runHost(dir, config);
  for (const char* line : {
           "ping=answered\n",
           "idle_opened=true\n",
           "health=1,1,1,1,1,1\n",
           "query=200 arrow,200 arrow,200 arrow\n",
           "idle_still_open=true\n",
           "open_after_go_away=reset\n",
           "health_after_go_away=1\n",
           "bad_version_go_away=1\n",
           "health_new_session=1\n",
           "shutdown=0\n",
           "plugin_closed_session=yes\n",
       })
    EXPECT_NE(out.find(line), std::string::npos) << line << "in:\n" << out << "\nplugin:\n" << p.Stderr();

  EXPECT_EQ(p.WaitExit(std::chrono::seconds(30)), 0) << p.Stderr();
  // The public socket and the private one (with its directory) are gone.
  std::filesystem::remove(dir + "/host.json");
  // host.json came from runHost, so it is removed first; anything left now was put there by the
  // plugin.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

// Any other value keeps plain connections (the handshake still ends in
// "|true" whenever the variable is set).
TEST(MultiplexOffE2E, OtherValuesKeepPlainConnections) {
  for (const char* value : {"false", "yes"}) {
    e2e::PluginProcess p(kPluma, {}, {{"PLUGIN_MULTIPLEX_GRPC", value}});
    auto hs = p.ReadHandshake(std::chrono::seconds(30));
    ASSERT_TRUE(hs) << p.Stderr();
    EXPECT_EQ(hs->fields.size(), 7u);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    plugin::Empty in, out;
    EXPECT_TRUE(plugin::GRPCController::NewStub(p.Connect(*hs))->Shutdown(&ctx, in, &out).ok()) << value;
    EXPECT_EQ(p.WaitExit(std::chrono::seconds(30)), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndMutualTLS, MultiplexE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "MutualTLS" : "Plain"; });

}  // namespace
