// A Prometheus server on 127.0.0.1 that scrapes itself every second, with
// a configuration and data directory of its own; ended by pid.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "support/peers.h"

namespace support {

class PrometheusServer {
 public:
  // Empty when the package is missing or the server does not come up.
  static std::optional<PrometheusServer> Start(std::string* why) {
    const std::string binary = "/usr/bin/prometheus";
    if (access(binary.c_str(), X_OK) != 0) {
      if (why) *why = "prometheus is not installed (scripts/install-deps.sh)";
      return std::nullopt;
    }
    PrometheusServer s;
    s.port_ = FreePort();
    s.dir_ = TempDir("pluma-prometheus");
    std::string self = "127.0.0.1:" + std::to_string(s.port_);
    WriteFile(s.dir_ + "/prometheus.yml",
              "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
              "scrape_configs:\n  - job_name: prometheus\n    static_configs:\n      - targets: ['" + self + "']\n");
    if (!s.Restart()) {
      if (why) *why = "prometheus did not start: " + ReadFile(s.dir_ + "/log");
      return std::nullopt;
    }
    return s;
  }
  // Ends the server (by pid); Restart brings it back on the same port with
  // the same data.
  void Stop() { proc_.Stop(); }
  bool Restart() {
    const std::string self = "127.0.0.1:" + std::to_string(port_);
    return proc_.Start({"/usr/bin/prometheus", "--config.file=" + dir_ + "/prometheus.yml",
                        "--storage.tsdb.path=" + dir_ + "/data", "--web.listen-address=" + self},
                       dir_ + "/log") &&
           WaitForPort(port_, 60000);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Waits until the server has scraped itself at least `samples` times, so
  // that instant and range queries have data; false after the timeout.
  bool WaitForScrapes(int samples, std::chrono::seconds timeout = std::chrono::seconds(90)) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      // {"data":{"result":[{"metric":{...},"value":[<time>,"<count>"]}]}}
      std::string body = CurlGet(URL() + "/api/v1/query?query=count_over_time(up%5B5m%5D)");
      auto at = body.find("\"value\":[");
      auto quote = at == std::string::npos ? at : body.find(",\"", at);
      if (quote != std::string::npos && std::strtol(body.c_str() + quote + 2, nullptr, 10) >= samples) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
  }

 private:
  Process proc_;
  int port_ = 0;
  std::string dir_;
};

}  // namespace support
