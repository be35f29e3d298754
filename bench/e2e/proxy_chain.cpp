#include "proxy_chain.h"

#include "config/vantora_cfg.h"
#include "proxy/peers.h"

namespace e2ebench {

struct ProxyChain::impl {
  proxytest::TempDir dir;
  proxytest::Certs certs;
  proxytest::SecureProxy proxy;
  proxytest::Process client;
  int clientPort = 0;
};

ProxyChain::ProxyChain() : impl_(std::make_unique<impl>()) {}

ProxyChain::~ProxyChain() {
  impl_->client.Stop();
  impl_->proxy.Stop();
}

std::string ProxyChain::MissingTool() { return proxytest::SecureProxy::MissingTool(); }

bool ProxyChain::Start(std::string* why) {
  auto& m = *impl_;
  if (!proxytest::Certs::Make(m.dir.path(), m.certs)) {
    *why = "cannot make the certificates with openssl";
    return false;
  }
  if (!m.proxy.Start(m.certs, user_, password_)) {
    *why = "the stunnel server or the SOCKS5 server did not start (logs in " + m.dir.path() + ")";
    return false;
  }
  // The client side verifies the proxy as the plugin does: the CA alone, the
  // proxy's name, TLS 1.3, the client certificate on request.
  m.clientPort = proxytest::FreePort();
  std::string conf = m.dir / "stunnel-client.conf";
  proxytest::WriteFile(conf, "foreground = yes\npid =\ndebug = warning\noutput = " + (m.dir / "stunnel-client.log") +
                                 "\n[floor]\nclient = yes\naccept = 127.0.0.1:" + std::to_string(m.clientPort) +
                                 "\nconnect = " + m.proxy.TLSAddress() + "\ncert = " + m.certs.client +
                                 "\nkey = " + m.certs.clientKey + "\nCAfile = " + m.certs.ca +
                                 "\nverifyChain = yes\ncheckHost = proxy.test\nsni = proxy.test\n"
                                 "sslVersionMin = TLSv1.3\n");
  m.client.Start({proxytest::Which("stunnel4"), conf}, m.dir / "stunnel-client.out");
  if (!proxytest::WaitForPort(m.clientPort)) {
    *why = "the stunnel client did not start: " + proxytest::ReadFile(m.dir / "stunnel-client.out");
    return false;
  }
  return true;
}

std::map<std::string, std::string> ProxyChain::HostConfig() const {
  const auto& m = *impl_;
  return {
      {config::kProxyEnabled, "true"},
      {config::kProxyRootCAVals, proxytest::ReadFile(m.certs.ca)},
      {config::kProxyClientCertVal, proxytest::ReadFile(m.certs.client)},
      {config::kProxyClientKeyVal, proxytest::ReadFile(m.certs.clientKey)},
      {config::kProxyAddress, m.proxy.TLSAddress()},
      {config::kProxyServerName, "proxy.test"},
  };
}

std::string ProxyChain::ClientSideURL() const {
  return "socks5h://" + user_ + ":" + password_ + "@127.0.0.1:" + std::to_string(impl_->clientPort);
}

std::vector<pid_t> ProxyChain::ClientPids() const { return {impl_->client.pid()}; }
std::vector<pid_t> ProxyChain::ChainPids() const { return impl_->proxy.Pids(); }
std::string ProxyChain::SocksServer() const { return impl_->proxy.SocksServer(); }
size_t ProxyChain::TunnelsTo(int port) const { return impl_->proxy.ConnectionsTo(port); }

}  // namespace e2ebench
