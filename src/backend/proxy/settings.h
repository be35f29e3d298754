// Proxy options derived from a data source's settings and the host
// configuration carried in the request context.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "backend/proxy/options.h"
#include "base/context.h"
#include "base/result.h"
#include "config/vantora_cfg.h"

namespace proxy {

// The fields of a data source's instance settings that the proxy reads.
struct DataSourceSettings {
  std::string UID;
  std::string Name;
  std::string Type;
  std::string JSONData;  // raw JSON; empty counts as {}
  const std::map<std::string, std::string>* DecryptedSecureJSONData = nullptr;
};

// The host's proxy client configuration as the dialer takes it.
ClientCfg ClientCfgFromHost(const config::ProxyClientCfg& c);

// The proxy client configuration of the host configuration in ctx: absent
// unless the host switched the proxy on; its parse errors as they are.
base::Result<std::optional<ClientCfg>> ClientCfgFromContext(const base::Context& ctx);

// Absent unless the JSON settings hold enableSecureSocksProxy = true.
// Undecodable JSON settings and a non-text secureSocksProxyUsername fail.
base::Result<std::optional<Options>> ProxyOptions(const DataSourceSettings& ds, std::optional<ClientCfg> clientCfg);

// ClientCfgFromContext, then ProxyOptions.
base::Result<std::optional<Options>> ProxyOptionsFromContext(const base::Context& ctx, const DataSourceSettings& ds);

}  // namespace proxy
