// An Alertmanager on 127.0.0.1 with one receiver, clustering off, and a
// data directory of its own; alerts are posted to it as a Prometheus
// server would. Its API takes JSON bodies by POST (silences, alerts) and
// answers 400-class errors with a JSON message. Ended by pid.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>

#include "support/peers.h"

namespace support {

class AlertmanagerServer {
 public:
  // Empty when the package is missing or the server does not come up.
  static std::optional<AlertmanagerServer> Start(std::string* why) {
    const std::string binary = "/usr/bin/prometheus-alertmanager";
    if (access(binary.c_str(), X_OK) != 0) {
      if (why) *why = "prometheus-alertmanager is not installed (scripts/install-deps.sh)";
      return std::nullopt;
    }
    AlertmanagerServer s;
    s.port_ = FreePort();
    s.dir_ = TempDir("pluma-alertmanager");
    WriteFile(s.dir_ + "/alertmanager.yml", "route:\n  receiver: default\nreceivers:\n  - name: default\n");
    if (!s.proc_.Start({binary, "--config.file=" + s.dir_ + "/alertmanager.yml", "--storage.path=" + s.dir_ + "/data",
                        "--web.listen-address=127.0.0.1:" + std::to_string(s.port_), "--cluster.listen-address="},
                       s.dir_ + "/log") ||
        !WaitForPort(s.port_, 30000)) {
      if (why) *why = "alertmanager did not start: " + ReadFile(s.dir_ + "/log");
      return std::nullopt;
    }
    return s;
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Posts alerts (a JSON list, as POST /api/v2/alerts takes it); true when
  // the server accepted them.
  bool PostAlerts(const std::string& alertsJSON) const {
    const std::string file = dir_ + "/alerts.json";
    if (!WriteFile(file, alertsJSON)) return false;
    return Run("curl -sf --max-time 5 -X POST -H 'Content-Type: application/json' --data-binary @" + file + " " +
               URL() + "/api/v2/alerts >/dev/null");
  }

 private:
  Process proc_;
  int port_ = 0;
  std::string dir_;
};

}  // namespace support
