// The secure SOCKS proxy chain of the proxy tests, for the proxy floor run:
// a CA and certificates, stunnel in server mode (TLS 1.3, verified client
// certificate required) in front of a SOCKS5 server with user/password
// authentication, and a second stunnel in client mode in front of it that
// opens the same mutual-TLS connection with the same client certificate, so
// a plain SOCKS5 client (the floor's libcurl) reaches the proxy without doing
// TLS itself. Every process is ended by pid.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace e2ebench {

class ProxyChain {
 public:
  ProxyChain();
  ~ProxyChain();
  ProxyChain(const ProxyChain&) = delete;
  ProxyChain& operator=(const ProxyChain&) = delete;

  // The tool that is missing for the chain, or "" when all are installed.
  static std::string MissingTool();
  // Makes the certificates and starts the processes; false (with *why) on failure.
  bool Start(std::string* why);

  // The host's configuration of the secure SOCKS proxy, as it sends it in
  // every request's plugin context.
  std::map<std::string, std::string> HostConfig() const;
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  // "socks5h://user:password@127.0.0.1:<port of the stunnel client>".
  std::string ClientSideURL() const;
  // The stunnel client and the shared chain behind it (stunnel server,
  // SOCKS5 server and its children).
  std::vector<pid_t> ClientPids() const;
  std::vector<pid_t> ChainPids() const;
  // "dante" or "microsocks".
  std::string SocksServer() const;
  // Connections the SOCKS5 server has made to 127.0.0.1:port so far (one
  // per tunnel, from its log).
  size_t TunnelsTo(int port) const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
  std::string user_ = "bench", password_ = "bench-pass";
};

}  // namespace e2ebench
