// Standalone server and dummy-locator modes with a uniquely named copy of
// the executable in a temporary plugin directory.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/plugin_host.h"
#include "support/peers.h"
#include "pluginv2/backend.grpc.pb.h"

namespace fs = std::filesystem;

namespace {

const char* kAddressVar = "VT_PLUGIN_GRPC_ADDRESS_VANTORA_PLUMA_DATASOURCE";

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A plugin directory holding a copy of pluma under a name no other process has.
struct PluginDir {
  fs::path dir;
  fs::path exe;
  PluginDir() {
    dir = e2e::MakeTempDir();
    std::string name = "pluma-e2e-" + std::to_string(getpid()) + "-" + dir.filename().string();
    exe = dir / name;
    std::error_code ec;
    fs::create_hard_link(e2e::BuiltExecutable("src/pkg/pluma"), exe, ec);
    if (ec) fs::copy_file(e2e::BuiltExecutable("src/pkg/pluma"), exe);
    std::ofstream(dir / "plugin.json") << R"({"id":"vantora-pluma-datasource","type":"datasource","executable":")" << name
                                       << "\"}";
  }
  ~PluginDir() { fs::remove_all(dir); }
};

bool waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 300; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

grpc::Status checkHealth(const std::string& target) {
  auto ch = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  pluginv2::CheckHealthRequest req;
  pluginv2::CheckHealthResponse resp;
  return pluginv2::Diagnostics::NewStub(ch)->CheckHealth(&ctx, req, &resp);
}

TEST(StandaloneE2E, ServerWritesFilesAndLocatorPointsAtIt) {
  PluginDir pd;
  std::string address = ":" + std::to_string(support::FreePort());
  // Started from the plugin directory, as a developer would.
  std::string cwd = fs::current_path();
  fs::current_path(pd.dir);
  e2e::PluginProcess server(pd.exe, {"-standalone"}, {{kAddressVar, address}}, /*withCookie=*/false);
  fs::current_path(cwd);
  ASSERT_TRUE(waitFor([&] { return fs::exists(pd.dir / "pid.txt"); })) << server.Stderr();
  EXPECT_EQ(readFile(pd.dir / "standalone.txt"), address);
  EXPECT_EQ(readFile(pd.dir / "pid.txt"), std::to_string(server.pid()));
  ASSERT_TRUE(waitFor([&] { return checkHealth("127.0.0.1" + address).ok(); })) << server.Stderr();

  // The host's own start of the installed executable becomes a locator.
  e2e::PluginProcess locator(pd.exe, {}, {});
  auto hs = locator.ReadHandshake();
  ASSERT_TRUE(hs) << locator.Stderr();
  EXPECT_EQ(hs->line, "1|2|tcp|" + address + "|grpc");

  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(std::chrono::seconds(20)), 0) << server.Stderr();
  EXPECT_FALSE(fs::exists(pd.dir / "standalone.txt"));
  EXPECT_FALSE(fs::exists(pd.dir / "pid.txt"));
  // The locator was a running copy of the same executable: cleaned up too.
  EXPECT_EQ(locator.WaitExit(std::chrono::seconds(10)), -1);
}

TEST(StandaloneE2E, SettingsProblemsFallBackToManagedMode) {
  PluginDir pd;
  {
    // No plugin.json with this id below the working directory.
    std::string empty = e2e::MakeTempDir();
    std::string cwd = fs::current_path();
    fs::current_path(empty);
    e2e::PluginProcess p(pd.exe, {"-standalone"}, {});
    fs::current_path(cwd);
    auto hs = p.ReadHandshake();
    ASSERT_TRUE(hs);
    EXPECT_EQ(hs->network, "unix");
    EXPECT_NE(p.Stderr().find("Error: plugin directory not found for plugin ID: vantora-pluma-datasource"),
              std::string::npos)
        << p.Stderr();
    fs::remove_all(empty);
  }
  {
    // A pid file naming a process that does not run.
    std::ofstream(pd.dir / "standalone.txt") << ":1";
    std::ofstream(pd.dir / "pid.txt") << "999999999";
    e2e::PluginProcess p(pd.exe, {}, {});
    auto hs = p.ReadHandshake();
    ASSERT_TRUE(hs);
    EXPECT_EQ(hs->network, "unix");
    EXPECT_NE(p.Stderr().find("Error: standalone server is not running"), std::string::npos) << p.Stderr();
  }
  {
    // An empty address variable.
    fs::remove(pd.dir / "standalone.txt");
    fs::remove(pd.dir / "pid.txt");
    e2e::PluginProcess p(pd.exe, {}, {{kAddressVar, ""}});
    auto hs = p.ReadHandshake();
    ASSERT_TRUE(hs);
    EXPECT_EQ(hs->network, "unix");
    EXPECT_NE(p.Stderr().find("Error: address is empty"), std::string::npos) << p.Stderr();
  }
  {
    // An address file without a pid file: locator with pid 0.
    std::ofstream(pd.dir / "standalone.txt") << " :4242\n";
    e2e::PluginProcess p(pd.exe, {}, {});
    auto hs = p.ReadHandshake();
    ASSERT_TRUE(hs);
    EXPECT_EQ(hs->line, "1|2|tcp|:4242|grpc");
  }
}

}  // namespace
