// An InfluxDB 1.x server on 127.0.0.1 with a data directory of its own,
// optionally with authentication on and one admin user; ended by pid.
// Its answers cover the everyday shapes: /ping answers 204, a query for a
// database that does not exist answers 200 with the error inside the body,
// a bad query 400 and bad credentials 401, both with a JSON error.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>

#include "support/peers.h"

namespace support {

class InfluxServer : public LoopbackPeer {
 public:
  // Empty when the package is missing or the server does not come up.
  // With a user, authentication is on and the user is an admin.
  static std::optional<InfluxServer> Start(std::string* why, const std::string& user = "",
                                           const std::string& password = "") {
    const std::string binary = "/usr/bin/influxd";
    if (access(binary.c_str(), X_OK) != 0) {
      if (why) *why = "influxdb is not installed (scripts/install-deps.sh)";
      return std::nullopt;
    }
    InfluxServer s;
    s.prepare("pluma-influxdb");
    const int rpcPort = FreePort();
    WriteFile(s.dir_ + "/influxdb.conf",
              "reporting-enabled = false\n"
              "bind-address = \"127.0.0.1:" + std::to_string(rpcPort) + "\"\n"
              "[meta]\n  dir = \"" + s.dir_ + "/meta\"\n"
              "[data]\n  dir = \"" + s.dir_ + "/data\"\n  wal-dir = \"" + s.dir_ + "/wal\"\n  query-log-enabled = false\n"
              "[monitor]\n  store-enabled = false\n"
              "[continuous_queries]\n  enabled = false\n"
              "[logging]\n  level = \"warn\"\n"
              "[http]\n  bind-address = \"127.0.0.1:" + std::to_string(s.port_) + "\"\n  log-enabled = false\n" +
              "  auth-enabled = " + (user.empty() ? "false" : "true") + "\n");
    if (!s.launch("influxdb", {binary, "run", "-config", s.dir_ + "/influxdb.conf"}, why)) return std::nullopt;
    // The first user may be created without credentials.
    if (!user.empty() &&
        !Run("curl -sf -o /dev/null -XPOST '" + s.URL() + "/query' --data-urlencode \"q=CREATE USER " + user +
             " WITH PASSWORD '" + password + "' WITH ALL PRIVILEGES\"")) {
      if (why) *why = "could not create the influxdb user";
      return std::nullopt;
    }
    return s;
  }
};

}  // namespace support
