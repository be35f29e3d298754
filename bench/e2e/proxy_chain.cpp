#include "proxy_chain.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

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

namespace {

// User + system CPU seconds of one process (0 when it is gone).
double processCpuSeconds(pid_t pid) {
  std::string text = proxytest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

double CpuSecondsOf(const std::vector<pid_t>& roots) {
  std::vector<std::pair<pid_t, pid_t>> parentOf;  // (pid, ppid)
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string text = proxytest::ReadFile(e.path().string() + "/stat");
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parentOf.emplace_back(std::stoi(name), ppid);
  }
  std::vector<pid_t> all;
  for (pid_t r : roots)
    if (r > 0) all.push_back(r);
  for (size_t i = 0; i < all.size(); ++i)
    for (auto [pid, ppid] : parentOf)
      if (ppid == all[i] && std::find(all.begin(), all.end(), pid) == all.end()) all.push_back(pid);
  double s = 0;
  for (pid_t p : all) s += processCpuSeconds(p);
  return s;
}

}  // namespace e2ebench
