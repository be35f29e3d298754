/*
 * Decides whether a data source's traffic takes the secure SOCKS proxy and puts the pieces
 * together when it does. An HTTP transport gets the URL of a shared loopback bridge and a
 * reference that keeps the bridge alive. Direct callers get a dialer chain built from the inside
 * out: TCP or TLS to the proxy, SOCKS5 over that, instrumentation outermost.
 */
#include "backend/proxy/client.h"

#include "backend/proxy/bridge.h"
#include "backend/proxy/env.h"
#include "backend/proxy/tls_config.h"
#include "base/format.h"

namespace proxy {

bool Client::SecureSocksProxyEnabled() const { return opts_ && opts_->Enabled && opts_->ClientCfg.has_value(); }

base::Error Client::ConfigureSecureSocksHTTPProxy(Transport& transport) const {
  if (!SecureSocksProxyEnabled()) return {};
  if (transport.SharedDefault)
    return base::Errorf("use of the %s is not allowed with secure proxy", kDefaultTransportName);
  auto bridge = Bridge::Shared(*opts_);
  if (!bridge.ok()) return bridge.error();
  auto url = (*bridge)->URL();
  if (!url.ok()) return url.error();
  // Both fields are set once nothing can fail any more, so an error leaves the transport as it
  // was.
  transport.SocksProxyURL = std::move(*url);
  transport.Hold = std::move(*bridge);
  return {};
}

base::Result<std::shared_ptr<const ContextDialer>> Client::NewSecureSocksProxyContextDialer() const {
  // Works on a copy, so the defaults filled in below do not reach opts_ and
  // SecureSocksProxyEnabled keeps its answer.
  Options o = opts_.value_or(Options{});
  if (!o.Timeouts) o.Timeouts = TimeoutOptions{};
  if (!o.ClientCfg) o.ClientCfg = clientCfgFromEnv();
  if (!o.Enabled || !o.ClientCfg) return base::Error::New("proxy not enabled");
  const ClientCfg& cfg = *o.ClientCfg;

  std::shared_ptr<const ContextDialer> forward;
  if (cfg.AllowInsecure) {
    forward = std::make_shared<TCPDialer>(o.Timeouts->Timeout, o.Timeouts->KeepAlive);
  } else {
    auto tls = NewProxyTLSContext(cfg);
    if (!tls.ok()) return base::Errorf("instantiating tls dialer: %w", tls.error());
    forward = std::make_shared<TLSDialer>(std::move(*tls), cfg.ServerName, o.Timeouts->Timeout, o.Timeouts->KeepAlive);
  }
  if (cfg.ProxyAddress.empty()) return base::Error::New("proxy address is required");
  auto socks = std::make_shared<SOCKS5Dialer>(std::move(forward), cfg.ProxyAddress, o.Auth, o.Timeouts->Timeout);
  return std::shared_ptr<const ContextDialer>(
      std::make_shared<InstrumentedDialer>(std::move(socks), o.DatasourceName, o.DatasourceType, logger_));
}

base::Result<Client> ProxyClient(const base::Context& ctx, const DataSourceSettings& ds) {
  auto opts = ProxyOptionsFromContext(ctx, ds);
  if (!opts.ok()) return opts.error();
  return Client(std::move(*opts));
}

}  // namespace proxy
