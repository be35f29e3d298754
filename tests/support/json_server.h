// json-server (npm, tests/node) on 127.0.0.1 over a data file the test
// writes, started through json_server.js and ended by pid.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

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
    std::string dir = TempDir("json-server");
    if (!WriteFile(dir + "/db.json", data)) {
      if (why) *why = "cannot write " + dir + "/db.json";
      return std::nullopt;
    }
    if (!s.proc_.Start({"/usr/bin/env", "NODE_PATH=" + modules, "node", SourceDir() + "/tests/support/json_server.js",
                        dir + "/db.json", dir + "/port"},
                       dir + "/server.log") ||
        !waitForPortFile(dir + "/port", &s.port_)) {
      if (why) *why = "json-server did not start: " + ReadFile(dir + "/server.log");
      return std::nullopt;
    }
    return s;
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // The port the server writes once it listens (it picks its own, so no
  // other peer can take it between choosing and binding).
  static bool waitForPortFile(const std::string& path, int* port) {
    for (int i = 0; i < 300; ++i) {
      std::string text = ReadFile(path);
      if (!text.empty()) {
        *port = std::atoi(text.c_str());
        return *port > 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  Process proc_;
  int port_ = 0;
};

}  // namespace support
