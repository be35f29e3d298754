// Secure SOCKS proxy settings: what a data source asks for (Options) and
// where the host's proxy is and which certificates reach it (ClientCfg).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace proxy {

using Duration = std::chrono::nanoseconds;

inline constexpr Duration kDefaultTimeout = std::chrono::seconds(30);
inline constexpr Duration kDefaultKeepAlive = std::chrono::seconds(30);

// SOCKS5 username/password authentication.
struct AuthOptions {
  std::string Username;
  std::string Password;
};

struct TimeoutOptions {
  Duration Timeout = kDefaultTimeout;      // whole dial: TCP, TLS and SOCKS handshakes
  Duration KeepAlive = kDefaultKeepAlive;  // TCP keep-alive period of proxy connections
};

// How to reach the proxy. Certificates come either as PEM values or as
// paths of PEM files; values win when RootCAsVals is set.
struct ClientCfg {
  std::string ClientCert;            // path
  std::string ClientKey;             // path
  std::vector<std::string> RootCAs;  // paths
  std::string ClientCertVal;         // PEM
  std::string ClientKeyVal;          // PEM
  std::vector<std::string> RootCAsVals;
  std::string ProxyAddress;          // host:port
  std::string ServerName;            // TLS server name of the proxy
  bool AllowInsecure = false;        // plain TCP to the proxy

  friend bool operator==(const ClientCfg&, const ClientCfg&) = default;
};

struct Options {
  bool Enabled = false;
  std::string DatasourceName;  // metric label
  std::string DatasourceType;  // log and metric context
  std::optional<AuthOptions> Auth;
  std::optional<TimeoutOptions> Timeouts;
  std::optional<proxy::ClientCfg> ClientCfg;
};

// A digest of every field (secrets included) naming one dialer
// configuration; equal options give equal keys. Hex text, never the secrets.
std::string OptionsKey(const Options& opts);

}  // namespace proxy
