// A service's transport: TLS settings, the secure SOCKS proxy, the OAuth2
// token source that fetches through that same client, the upstream layer.
#include "backend/log/logger.h"
#include "backend/proxy/bridge.h"
#include "backend/proxy/client.h"
#include "base/format.h"
#include "sdk/pluginspec/pluginclient/oauth2.h"
#include "sdk/pluginspec/pluginclient/sender.h"

namespace pluginclient {

namespace ps = pluginspec;

namespace {

base::Result<std::shared_ptr<const httpclient::Client>> httpClient(const ServiceConfig& config,
                                                                   const HTTPClientOptions& opts) {
  httpclient::ClientOptions co;
  const TLSConfig& tls = config.auth.tls;
  if (tls.selfSignedCert.enabled || tls.clientAuth.enabled || tls.skipVerification) {
    httpclient::TLSOptions t;
    if (tls.selfSignedCert.enabled) {
      if (!httpclient::ValidCertificatesPEM(tls.selfSignedCert.Certificate))
        return base::Error::New(
            "the CA certificate cannot be verified, either check the certificate or request a new one");
      t.RootCAsPEM = tls.selfSignedCert.Certificate;
    }
    if (tls.clientAuth.enabled) {
      if (tls.clientAuth.serverName.empty())
        return base::Error::New("server name is required for client authentication");
      if (!httpclient::ValidKeyPairPEM(tls.clientAuth.ClientCertificate, tls.clientAuth.ClientKey))
        return base::Error::New(
            "the client certificate cannot be verified, either check the certificate or request a new one");
      t.ClientCertPEM = tls.clientAuth.ClientCertificate;
      t.ClientKeyPEM = tls.clientAuth.ClientKey;
      t.ServerName = tls.clientAuth.serverName;
    }
    t.InsecureSkipVerify = tls.skipVerification;
    co.TLS = std::move(t);
  }
  if (opts.ProxyOptions) {
    // Token requests share this transport, so they take the proxy too.
    proxy::Client pc(opts.ProxyOptions);
    proxy::Transport t;
    if (auto err = pc.ConfigureSecureSocksHTTPProxy(t))
      return base::Error::Join({base::Error::New("error configuring secure socks proxy"), err});
    if (!t.SocksProxyURL.empty()) {
      co.SocksProxyURL = t.SocksProxyURL;
      co.ProxyHold = t.Hold;
      if (t.Hold)
        co.ProxyDialError = [bridge = t.Hold](uint16_t localPort) { return bridge->TakeDialError(localPort); };
      backend::log::DefaultLogger()->Debug("successfully configured secure socks proxy",
                                           {"datasourceType", opts.ProxyOptions->DatasourceType});
    }
  }
  return std::shared_ptr<const httpclient::Client>(std::make_shared<httpclient::Client>(std::move(co)));
}

}  // namespace

base::Result<Transport> NewTransport(const ServiceDefinition& service, const HTTPClientOptions& options) {
  auto http = httpClient(service.config, options);
  if (!http.ok()) return base::Errorf("error creating http client. %w", http.error());
  Transport t;
  t.http = std::move(http).value();
  if (service.auth.type == ps::kAuthTypeOAuth2ClientCredentials) {
    OAuth2Config oc;
    oc.ClientID = service.config.auth.ClientId;
    oc.ClientSecret = service.config.auth.ClientSecret;
    oc.TokenURL = service.config.auth.TokenUrl;
    oc.Scopes.assign(service.auth.scopes.begin(), service.auth.scopes.end());
    t.tokens = std::make_shared<TokenSource>(std::move(oc), t.http);
  }
  const ServiceConfig& c = service.config;
  auto policy = upstream::CheckPolicy(service.id, c.cache, c.rateLimit, c.retry);
  if (!policy.ok()) return policy.error();
  t.upstream = std::make_shared<const upstream::Upstream>(
      service.id, *policy, upstream::SharedScope{upstream::SharedState::Process(), options.SharedInstance, nullptr});
  return t;
}

}  // namespace pluginclient
