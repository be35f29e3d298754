// A single-member etcd (Debian etcd-server) on 127.0.0.1 with its own data
// directory. Its v3 JSON API takes POST bodies with base64 keys; a range
// read answers `limit` pairs and says whether there are `more`. Ended by
// pid.
#pragma once

#include <unistd.h>

#include <map>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "support/peers.h"

namespace support {

class EtcdServer : public LoopbackPeer {
 public:
  // pairs: keys and values written before it is handed out. Empty when the
  // package is missing or the server does not come up.
  static std::optional<EtcdServer> Start(const std::map<std::string, std::string>& pairs, std::string* why) {
    const std::string binary = "/usr/bin/etcd";
    if (access(binary.c_str(), X_OK) != 0) {
      if (why) *why = "etcd is not installed (etcd-server, scripts/install-deps.sh)";
      return std::nullopt;
    }
    EtcdServer s;
    s.prepare("pluma-etcd");
    int peerPort = FreePort();
    const std::string client = "http://127.0.0.1:" + std::to_string(s.port_);
    const std::string peer = "http://127.0.0.1:" + std::to_string(peerPort);
    if (!s.launch("etcd",
                  {binary, "--name", "pluma", "--data-dir", s.dir_ + "/data", "--listen-client-urls", client,
                   "--advertise-client-urls", client, "--listen-peer-urls", peer, "--initial-advertise-peer-urls",
                   peer, "--initial-cluster", "pluma=" + peer, "--log-level", "error"},
                  why))
      return std::nullopt;
    for (const auto& [key, value] : pairs) {
      const std::string file = s.dir_ + "/put.json";
      WriteFile(file, R"({"key":")" + base::Base64Encode(key) + R"(","value":")" + base::Base64Encode(value) + "\"}");
      if (!Run("curl -sf --max-time 10 --retry 5 --retry-connrefused -X POST --data-binary @" + file + " " + client +
               "/v3/kv/put >/dev/null")) {
        if (why) *why = "writing " + key + " to etcd failed: " + ReadFile(s.dir_ + "/log");
        return std::nullopt;
      }
    }
    return s;
  }
};

}  // namespace support
