// json-server (npm, tests/node) on 127.0.0.1 over a data file the test
// writes, started through json_server.js and ended by pid.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/peers.h"

namespace support {

class JsonServer {
 public:
  // data: the JSON document served (one collection per member). Empty when
  // node or json-server is missing or the server does not come up.
  static std::optional<JsonServer> Start(const std::string& data, std::string* why) {
    std::string modules = SourceDir() + "/tests/node/node_modules";
    if (!std::filesystem::exists(modules + "/json-server")) {
      if (why) *why = "json-server is not installed in " + modules + " (scripts/install-node-deps.sh)";
      return std::nullopt;
    }
    JsonServer s;
    s.port_ = FreePort();
    std::string dir = TempDir("json-server");
    if (!WriteFile(dir + "/db.json", data)) {
      if (why) *why = "cannot write " + dir + "/db.json";
      return std::nullopt;
    }
    if (!s.proc_.Start({"/usr/bin/env", "NODE_PATH=" + modules, "node", SourceDir() + "/tests/support/json_server.js",
                        dir + "/db.json", std::to_string(s.port_)},
                       dir + "/server.log") ||
        !WaitForPort(s.port_)) {
      if (why) *why = "json-server did not start: " + ReadFile(dir + "/server.log");
      return std::nullopt;
    }
    return s;
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  Process proc_;
  int port_ = 0;
};

}  // namespace support
