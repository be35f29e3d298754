// The proxy client of a data source: whether the secure SOCKS proxy is on,
// the dialer chain for it, and its installation on an HTTP transport.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "backend/log/logger.h"
#include "backend/proxy/dialer.h"
#include "backend/proxy/options.h"
#include "backend/proxy/settings.h"
#include "base/result.h"

namespace proxy {

class Bridge;

// The name under which the process-wide shared HTTP transport is refused.
inline constexpr const char* kDefaultTransportName = "httpclient.DefaultTransport";

// What the proxy sets on an HTTP transport. The HTTP client copies
// SocksProxyURL into its options (libcurl's proxy, remote name resolution)
// and keeps Hold alive as long as it uses that URL.
struct Transport {
  // True for the process-wide shared transport, which never gets a proxy.
  bool SharedDefault = false;
  std::string SocksProxyURL;
  std::shared_ptr<Bridge> Hold;
};

class Client {
 public:
  explicit Client(std::optional<Options> opts, std::shared_ptr<backend::log::Logger> logger = nullptr)
      : opts_(std::move(opts)), logger_(std::move(logger)) {}

  // Options present, Enabled, and a ClientCfg present.
  bool SecureSocksProxyEnabled() const;

  // When enabled: refuses the shared default transport, builds the dialer
  // (its errors are returned) and routes every connection of the transport
  // through it. When not enabled: nothing changes, no error.
  base::Error ConfigureSecureSocksHTTPProxy(Transport& transport) const;

  // The instrumented SOCKS5 dialer over TLS (or TCP with AllowInsecure).
  // Without a ClientCfg the environment's configuration is used.
  base::Result<std::shared_ptr<const ContextDialer>> NewSecureSocksProxyContextDialer() const;

  const std::optional<Options>& Opts() const { return opts_; }

 private:
  std::optional<Options> opts_;
  std::shared_ptr<backend::log::Logger> logger_;
};

// The proxy client for a data source: ProxyOptionsFromContext, wrapped.
base::Result<Client> ProxyClient(const base::Context& ctx, const DataSourceSettings& ds);

}  // namespace proxy
