// An etcd v3 server (Debian etcd-server) on 127.0.0.1 with a data directory
// of its own, ended by pid. Its JSON gateway (/v3/kv/put, /v3/kv/range)
// wants keys and values base64-encoded, and a prefix read as a key range
// whose end is the prefix with its last byte raised by one.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>

#include "support/peers.h"

namespace support {

class EtcdServer {
 public:
  // Empty when the package is missing or the server does not come up.
  static std::optional<EtcdServer> Start(std::string* why) {
    const std::string binary = "/usr/bin/etcd";
    if (access(binary.c_str(), X_OK) != 0) {
      if (why) *why = "etcd-server is not installed (scripts/install-deps.sh)";
      return std::nullopt;
    }
    EtcdServer s;
    s.port_ = FreePort();
    const std::string peer = "http://127.0.0.1:" + std::to_string(FreePort());
    s.dir_ = TempDir("pluma-etcd");
    if (!s.proc_.Start({binary, "--name", "default", "--data-dir", s.dir_ + "/data", "--listen-client-urls", s.URL(),
                        "--advertise-client-urls", s.URL(), "--listen-peer-urls", peer,
                        "--initial-advertise-peer-urls", peer, "--initial-cluster", "default=" + peer,
                        "--log-level", "warn"},
                       s.dir_ + "/log") ||
        !WaitForPort(s.port_, 30000)) {
      if (why) *why = "etcd did not start: " + ReadFile(s.dir_ + "/log");
      return std::nullopt;
    }
    return s;
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Stores value under key through the JSON gateway (both given in base64).
  bool Put(const std::string& keyBase64, const std::string& valueBase64) const {
    return Run("curl -sf -o /dev/null -XPOST '" + URL() + "/v3/kv/put' -d '{\"key\":\"" + keyBase64 +
               "\",\"value\":\"" + valueBase64 + "\"}'");
  }

 private:
  Process proc_;
  int port_ = 0;
  std::string dir_;
};

}  // namespace support
