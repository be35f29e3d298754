#include "backend/proxy/env.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/file.h"
#include "base/strings.h"
#include "config/vantora_cfg.h"

namespace proxy {
namespace {

// A variable set to nothing yields an empty string, not nullopt; only an unset one is absent.
std::optional<std::string> env(const char* key) {
  const char* v = std::getenv(key);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> envFile(const char* key) {
  auto path = env(key);
  if (!path) return std::nullopt;
  auto text = base::ReadFile(*path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::optional<ClientCfg> clientCfgFromEnv() {
  if (auto on = env(config::kProxyEnabled)) {
    auto b = base::ParseBoolText(*on);
    if (!b || !*b) return std::nullopt;
  }
  auto addr = env(config::kProxyAddress);
  if (!addr) return std::nullopt;

  if (auto insecure = env(config::kProxyAllowInsecure)) {
    if (auto b = base::ParseBoolText(*insecure); b && *b) {
      ClientCfg c;
      c.ProxyAddress = *addr;
      c.AllowInsecure = true;
      return c;
    }
  }

  auto cert = envFile(config::kProxyClientCert);
  if (!cert) return std::nullopt;
  auto key = envFile(config::kProxyClientKey);
  if (!key) return std::nullopt;
  auto roots = env(config::kProxyRootCA);
  if (!roots) return std::nullopt;
  std::vector<std::string> rootVals;
  // Space-separated paths, split at every space as the host writes them.
  for (const std::string& path : base::Split(*roots, ' ')) {
    auto pem = base::ReadFile(path);
    if (!pem) return std::nullopt;
    rootVals.push_back(std::move(*pem));
  }
  auto serverName = env(config::kProxyServerName);
  if (!serverName) return std::nullopt;

  ClientCfg c;
  c.ClientCertVal = std::move(*cert);
  c.ClientKeyVal = std::move(*key);
  c.RootCAsVals = std::move(rootVals);
  c.ProxyAddress = *addr;
  c.ServerName = *serverName;
  return c;
}

}  // namespace proxy
