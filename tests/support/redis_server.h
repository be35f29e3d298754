// A redis-server on 127.0.0.1 (plain TCP, TLS with a test PKI, or a Unix
// socket) that keeps nothing on disk; stopped and started again on the
// same address by pid.
#pragma once

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/peers.h"

namespace support {

class RedisServer {
 public:
  enum class Listen { Tcp, Tls, Unix };

  // Empty when the package is missing or the server does not come up. Tls
  // needs pki (its server certificate; clients need not present one).
  // extra: more settings ("--maxmemory", "1mb", ...).
  static std::optional<RedisServer> Start(Listen listen, std::string* why, const TestPKI* pki = nullptr,
                                          const std::vector<std::string>& extra = {}) {
    const std::string binary = "/usr/bin/redis-server";
    if (access(binary.c_str(), X_OK) != 0) {
      if (why) *why = "redis-server is not installed (scripts/install-deps.sh)";
      return std::nullopt;
    }
    RedisServer s;
    s.dir_ = TempDir("pluma-redis");
    s.port_ = FreePort();
    s.argv_ = {binary, "--bind", "127.0.0.1", "--save", "", "--appendonly", "no", "--dir", s.dir_};
    if (listen == Listen::Tls) {
      s.argv_.insert(s.argv_.end(), {"--port", "0", "--tls-port", std::to_string(s.port_), "--tls-cert-file",
                                     pki->serverCertPath, "--tls-key-file", pki->serverKeyPath, "--tls-ca-cert-file",
                                     pki->caCertPath, "--tls-auth-clients", "no"});
    } else if (listen == Listen::Unix) {
      s.argv_.insert(s.argv_.end(), {"--port", "0", "--unixsocket", s.dir_ + "/redis.sock"});
    } else {
      s.argv_.insert(s.argv_.end(), {"--port", std::to_string(s.port_)});
    }
    s.argv_.insert(s.argv_.end(), extra.begin(), extra.end());
    s.listen_ = listen;
    if (!s.Restart()) {
      if (why) *why = "redis-server did not start: " + ReadFile(s.dir_ + "/log");
      return std::nullopt;
    }
    return s;
  }

  // The URL a client is given.
  std::string URL() const {
    switch (listen_) {
      case Listen::Tls: return "rediss://localhost:" + std::to_string(port_);
      case Listen::Unix: return "unix://" + dir_ + "/redis.sock";
      default: return "redis://127.0.0.1:" + std::to_string(port_);
    }
  }
  int port() const { return port_; }
  void Stop() { proc_.Stop(); }
  // Starts it again (empty) on the same address.
  bool Restart() {
    proc_.Stop();
    if (!proc_.Start(argv_, dir_ + "/log")) return false;
    if (listen_ != Listen::Unix) return WaitForPort(port_);
    for (int i = 0; i < 300; ++i) {
      if (access((dir_ + "/redis.sock").c_str(), F_OK) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  Process proc_;
  Listen listen_ = Listen::Tcp;
  int port_ = 0;
  std::string dir_;
  std::vector<std::string> argv_;
};

}  // namespace support
