// Running outside the host's control: a standalone server started by hand
// that records its address and pid next to plugin.json, and the dummy
// locator the host's own start of the plugin turns into while such a
// server runs.
#pragma once

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "backend/grpcplugin/servers.h"
#include "base/result.h"

namespace standalone {

struct ServerSettings {
  std::string address;  // for example "127.0.0.1:40123" or ":40123" (all interfaces)
  std::string dir;      // the plugin directory
};

struct ClientSettings {
  std::string address;
  pid_t pid = 0;
};

// The name of the environment variable holding a standalone address:
// VT_PLUGIN_GRPC_ADDRESS_ + the id upper-cased with "-" as "_".
std::string AddressEnvName(const std::string& pluginID);

// Standalone server mode: on only with the standalone option and resolvable
// settings; problems are printed as "Error: %s" and leave the mode off.
bool ServerModeEnabled(const std::string& pluginID, bool standaloneFlag, ServerSettings& out);

// Client (dummy-locator) mode: on when a standalone address is known and its
// server runs. exeDir is the directory of the running executable.
bool ClientModeEnabled(const std::string& pluginID, const std::string& exeDir, ClientSettings& out);

// Builds the server objects (the caller's handler chain) on demand.
using BuildServeOpts = std::function<base::Result<grpcplugin::ServeOpts>()>;

// Serves the present server objects on TCP at address, writes and removes
// the address and pid files in dir, and stops on SIGINT or SIGTERM.
base::Error GracefulStandaloneServe(const std::string& address, const std::string& dir, const BuildServeOpts& build);

// Prints "1|2|tcp|<address>|grpc" and then the address every 10 seconds.
[[noreturn]] void RunDummyPluginLocator(const std::string& address);

// Kills the other running processes of this user whose executable is the
// very file named by dir's plugin.json (same device and inode); copies of
// the plugin elsewhere, other users' processes and this process are spared.
void FindAndKillCurrentPlugin(const std::string& dir);

base::Error CreateStandaloneAddressFile(const std::string& address, const std::string& dir);
base::Error CreateStandalonePIDFile(pid_t pid, const std::string& dir);
base::Error CleanupStandaloneAddressFile(const std::string& dir);
base::Error CleanupStandalonePIDFile(const std::string& dir);

base::Result<std::string> GetExecutableFromPluginJSON(const std::string& dir);
base::Result<std::string> GetStringValueFromJSON(const std::string& path, const std::string& key);

// The directory of the running executable.
std::string ExecutableDir();

}  // namespace standalone
