/*
 * Builds a ClientCfg from environment variables in one pass and gives up with nullopt at the first
 * piece that is missing or unreadable, so a caller gets a complete configuration or none. The
 * on/off switch is looked at first, then the address, then the insecure flag, which returns before
 * any certificate is touched. On the TLS path the files are read here, so the result carries PEM
 * text in the Val fields and leaves the path fields empty.
 */
#include "backend/proxy/env.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config/vantora_cfg.h"

namespace proxy {
namespace {

// A variable set to nothing yields an empty string, not nullopt; only an unset one is absent.
std::optional<std::string> env(const char* key) {
  const char* v = std::getenv(key);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Only these exact spellings count: "yes" or "tRUE" gives nullopt, which each caller below treats
// in its own way.
std::optional<bool> parseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::optional<std::string> envFile(const char* key) {
  auto path = env(key);
  if (!path) return std::nullopt;
  return readFile(*path);
}

}  // namespace

std::optional<ClientCfg> clientCfgFromEnv() {
  // An unset switch leaves the proxy on, while a value parseBool does not know turns it off.
  if (auto on = env(config::kProxyEnabled)) {
    auto b = parseBool(*on);
    if (!b || !*b) return std::nullopt;
  }
  auto addr = env(config::kProxyAddress);
  if (!addr) return std::nullopt;

  // A false or unknown value falls through to the TLS settings, so plain TCP needs an explicit
  // true.
  if (auto insecure = env(config::kProxyAllowInsecure)) {
    if (auto b = parseBool(*insecure); b && *b) {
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
  size_t start = 0;
  // For "/a.pem /b.pem" the space is at 6, so the first path is characters 0 to 5 and the next
  // starts at 7. One unreadable path discards the whole configuration.
  while (true) {
    size_t sp = roots->find(' ', start);
    std::string path = roots->substr(start, sp == std::string::npos ? std::string::npos : sp - start);
    auto pem = readFile(path);
    if (!pem) return std::nullopt;
    rootVals.push_back(std::move(*pem));
    if (sp == std::string::npos) break;
    start = sp + 1;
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
