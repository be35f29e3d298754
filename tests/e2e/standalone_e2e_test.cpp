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

// A plugin directory holding a copy of pluma under a name no other process
// has. A copy, not a link: the standalone server kills every process of the
// very same file, which must never include executables other tests run.
struct PluginDir {
  fs::path dir;
  fs::path exe;
  explicit PluginDir(const std::string& name = "") {
    dir = e2e::MakeTempDir();
    std::string base = name.empty() ? "pluma-e2e-" + std::to_string(getpid()) + "-" + dir.filename().string() : name;
    exe = dir / base;
    fs::copy_file(e2e::BuiltExecutable("src/pkg/pluma"), exe);
    std::ofstream(dir / "plugin.json") << R"({"id":"vantora-pluma-datasource","type":"datasource","executable":")" << base
                                       << "\"}";
  }
  ~PluginDir() { fs::remove_all(dir); }
};

// True while the process exists and is not a zombie.
bool running(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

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
  // An explicit ":PORT" listens on every interface, not only 127.0.0.1.
  EXPECT_TRUE(checkHealth("127.0.0.2" + address).ok());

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

TEST(StandaloneE2E, DefaultsToLoopbackAndKillsOnlyItsOwnExecutable) {
  PluginDir pd;
  // Same base name, other files: a copy of pluma in another directory and
  // a sleeping process. Neither may be touched.
  PluginDir elsewhere(pd.exe.filename().string());
  fs::path sleeper = e2e::MakeTempDir();
  fs::copy_file("/bin/sleep", sleeper / pd.exe.filename());
  e2e::PluginProcess otherCopy(elsewhere.exe, {}, {{kAddressVar, "127.0.0.1:1"}});
  e2e::PluginProcess sleeping(sleeper / pd.exe.filename(), {"120"}, {}, /*withCookie=*/false);
  // A process of the very same file: a stale copy that must go.
  e2e::PluginProcess stale(pd.exe, {}, {{kAddressVar, "127.0.0.1:1"}});
  ASSERT_TRUE(otherCopy.ReadHandshake()) << otherCopy.Stderr();
  ASSERT_TRUE(stale.ReadHandshake()) << stale.Stderr();

  std::string cwd = fs::current_path();
  fs::current_path(pd.dir);
  e2e::PluginProcess server(pd.exe, {"-standalone"}, {}, /*withCookie=*/false);
  fs::current_path(cwd);
  ASSERT_TRUE(waitFor([&] { return fs::exists(pd.dir / "pid.txt"); })) << server.Stderr();
  std::string address = readFile(pd.dir / "standalone.txt");
  EXPECT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
  std::string port = address.substr(address.find(':'));
  ASSERT_TRUE(waitFor([&] { return checkHealth("127.0.0.1" + port).ok(); })) << server.Stderr();
  // Loopback only: another local address of this machine is refused.
  EXPECT_FALSE(checkHealth("127.0.0.2" + port).ok());

  stale.WaitExit(std::chrono::seconds(10));
  EXPECT_FALSE(running(stale.pid()));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(std::chrono::seconds(20)), 0) << server.Stderr();
  EXPECT_TRUE(running(otherCopy.pid()));
  EXPECT_TRUE(running(sleeping.pid()));
  EXPECT_EQ(server.Stderr().find("Killing process: " + std::to_string(otherCopy.pid())), std::string::npos);
  fs::remove_all(sleeper);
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
  for (const char* pid : {"0", "-1", "-42"}) {
    // Not a process id: 0 and negative numbers name groups of processes.
    std::ofstream(pd.dir / "pid.txt") << pid;
    e2e::PluginProcess p(pd.exe, {}, {});
    auto hs = p.ReadHandshake();
    ASSERT_TRUE(hs);
    EXPECT_EQ(hs->network, "unix") << pid;
    EXPECT_NE(p.Stderr().find("Error: standalone server is not running"), std::string::npos) << p.Stderr();
  }
  {
    std::ofstream(pd.dir / "pid.txt") << "abc";
    e2e::PluginProcess p(pd.exe, {}, {});
    auto hs = p.ReadHandshake();
    ASSERT_TRUE(hs);
    EXPECT_NE(p.Stderr().find("Error: could not parse pid: invalid number \"abc\""), std::string::npos) << p.Stderr();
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
