// The options every pluma-host command shares (given before or after the
// command name).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace plumahost {

// The plugin sets no send limit of its own, so by default pluma-host
// accepts the largest message gRPC can carry.
inline constexpr int kDefaultMaxMessageMiB = 2047;

struct HostOptions {
  std::string plugin;    // empty: the pluma next to this tool in dist/
  std::string address;   // a standalone plugin server instead of a child
  std::string settingsFile, jsonData;
  std::string specFile;  // run the plugin with this spec file (PLUMA_SPEC_FILE)
  std::vector<std::string> secure, config;  // KEY=VALUE
  bool mtls = false, verbose = false;
  double timeoutSeconds = 30;
  int maxMessageMiB = kDefaultMaxMessageMiB;
  std::map<std::string, std::string> pluginEnv;  // set on top of pluma-host's environment
};

}  // namespace plumahost
