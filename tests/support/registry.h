// A container registry (Debian docker-registry) on 127.0.0.1 with its own
// storage directory, seeded with small images through its HTTP API. Its
// catalog and tag lists page by a cursor: `n` items after the name given
// as `last`. Ended by pid.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/peers.h"

namespace support {

class RegistryServer : public LoopbackPeer {
 public:
  // images: "repository:tag" references pushed before it is handed out.
  // Empty when the package is missing or the server does not come up.
  static std::optional<RegistryServer> Start(const std::vector<std::string>& images, std::string* why) {
    const std::string binary = "/usr/bin/docker-registry";
    if (access(binary.c_str(), X_OK) != 0) {
      if (why) *why = "docker-registry is not installed (scripts/install-deps.sh)";
      return std::nullopt;
    }
    RegistryServer s;
    s.prepare("pluma-registry");
    WriteFile(s.dir_ + "/config.yml", "version: 0.1\nlog:\n  level: error\n  accesslog:\n    disabled: true\n"
                                      "storage:\n  filesystem:\n    rootdirectory: " + s.dir_ + "/data\n"
                                      "http:\n  addr: 127.0.0.1:" + std::to_string(s.port_) + "\n");
    if (!s.launch("docker-registry", {binary, "serve", s.dir_ + "/config.yml"}, why)) return std::nullopt;
    std::string seed = SystemPython() + " " + SourceDir() + "/tests/support/registry_seed.py " + s.URL();
    for (const auto& image : images) seed += " '" + image + "'";
    if (!Run(seed + " >>" + s.dir_ + "/seed.log 2>&1")) {
      if (why) *why = "pushing images to the registry failed: " + ReadFile(s.dir_ + "/seed.log");
      return std::nullopt;
    }
    return s;
  }
};

}  // namespace support
