// The host configuration sent with every call: a flat string map with typed
// getters, feature toggles, equality/difference (which decide when cached
// instances are rebuilt), the secure SOCKS proxy settings and a short hash
// of the proxy client key (part of the instance cache key).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "experimental/featuretoggles/featuretoggles.h"

namespace config {

inline constexpr const char* kAppURL = "VT_APP_URL";
inline constexpr const char* kConcurrentQueryCount = "VT_CONCURRENT_QUERY_COUNT";
inline constexpr const char* kUserFacingDefaultError = "VT_USER_FACING_DEFAULT_ERROR";
inline constexpr const char* kSQLRowLimit = "VT_SQL_ROW_LIMIT";
inline constexpr const char* kSQLMaxOpenConnsDefault = "VT_SQL_MAX_OPEN_CONNS_DEFAULT";
inline constexpr const char* kSQLMaxIdleConnsDefault = "VT_SQL_MAX_IDLE_CONNS_DEFAULT";
inline constexpr const char* kSQLMaxConnLifetimeSecondsDefault = "VT_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT";
inline constexpr const char* kResponseLimit = "VT_RESPONSE_LIMIT";
inline constexpr const char* kAppClientSecret = "VT_PLUGIN_APP_CLIENT_SECRET";

inline constexpr const char* kProxyEnabled = "VT_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED";
inline constexpr const char* kProxyAllowInsecure = "VT_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE";
inline constexpr const char* kProxyRootCAVals = "VT_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS";
inline constexpr const char* kProxyClientCert = "VT_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT";
inline constexpr const char* kProxyClientCertVal = "VT_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT_VAL";
inline constexpr const char* kProxyClientKey = "VT_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY";
inline constexpr const char* kProxyClientKeyVal = "VT_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL";
inline constexpr const char* kProxyRootCA = "VT_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT";
inline constexpr const char* kProxyAddress = "VT_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS";
inline constexpr const char* kProxyServerName = "VT_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME";

// The secure SOCKS proxy client configuration taken from the host config.
struct ProxyClientCfg {
  std::string ClientCert;
  std::string ClientCertVal;
  std::string ClientKey;
  std::string ClientKeyVal;
  std::vector<std::string> RootCAs;
  std::vector<std::string> RootCAsVals;
  std::string ProxyAddress;
  std::string ServerName;
  bool AllowInsecure = false;
};

struct Proxy {
  ProxyClientCfg ClientCfg;
};

struct SQLConfig {
  int64_t RowLimit = 0;
  long DefaultMaxOpenConns = 0;
  long DefaultMaxIdleConns = 0;
  long DefaultMaxConnLifetimeSeconds = 0;
};

using ConfigMap = std::map<std::string, std::string, std::less<>>;

class VantoraCfg {
 public:
  VantoraCfg() = default;
  explicit VantoraCfg(ConfigMap config) : config_(std::move(config)) {}

  // The value, or "" when absent.
  const std::string& Get(std::string_view key) const;
  const ConfigMap& Config() const { return config_; }

  featuretoggles::FeatureToggles FeatureToggles() const;
  // True when the toggle list holds exactly this name (cheaper than building the set).
  bool FeatureToggleEnabled(std::string_view name) const;

  // Same entries; see the free functions for absent configurations.
  bool Equal(const VantoraCfg& other) const { return config_ == other.config_; }
  // Keys that are missing on one side or differ, each once, ascending.
  std::vector<std::string> Diff(const VantoraCfg& other) const;

  // 4 base64 characters of the proxy client key, or "" (see the .cpp).
  std::string ProxyHash() const;
  // Absent unless the proxy is switched on ("true" exactly).
  base::Result<std::optional<config::Proxy>> Proxy() const;
  base::Result<std::string> AppURL() const;
  base::Result<int> ConcurrentQueryCount() const;
  base::Result<SQLConfig> SQL() const;
  base::Result<std::string> UserFacingDefaultError() const;
  int64_t ResponseLimit() const;
  base::Result<std::string> PluginAppClientSecret() const;

 private:
  ConfigMap config_;
};

// Comparisons where either side may be absent.
bool Equal(const VantoraCfg* a, const VantoraCfg* b);
std::vector<std::string> Diff(const VantoraCfg* a, const VantoraCfg* b);

// The configuration stored in the request context, or an empty one.
VantoraCfg VantoraConfigFromContext(const base::Context& ctx);
const VantoraCfg* VantoraConfigPtrFromContext(const base::Context& ctx);
base::Context WithVantoraConfig(const base::Context& ctx, std::shared_ptr<const VantoraCfg> cfg);

}  // namespace config
