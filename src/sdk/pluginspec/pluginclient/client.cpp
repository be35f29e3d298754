#include "sdk/pluginspec/pluginclient/client.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "backend/log/logger.h"
#include "backend/proxy/bridge.h"
#include "backend/proxy/client.h"
#include "base/format.h"
#include "sdk/pluginspec/pluginclient/oauth2.h"

namespace pluginclient {

namespace ps = pluginspec;

namespace {

std::string secure(const backend::SecureJSONData& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? std::string() : it->second;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The service's transport: TLS settings, the proxy, and for OAuth2 the token
// source that fetches through that same transport.
base::Error buildHTTPClient(ServiceClient& sc, const HTTPClientOptions& opts) {
  httpclient::ClientOptions co;
  const TLSConfig& tls = sc.config.auth.tls;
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
  sc.HTTPClient = std::make_shared<httpclient::Client>(std::move(co));
  if (sc.auth.type == ps::kAuthTypeOAuth2ClientCredentials) {
    OAuth2Config oc;
    oc.ClientID = sc.config.auth.ClientId;
    oc.ClientSecret = sc.config.auth.ClientSecret;
    oc.TokenURL = sc.config.auth.TokenUrl;
    oc.Scopes.assign(sc.auth.scopes.begin(), sc.auth.scopes.end());
    sc.tokenSource = std::make_shared<TokenSource>(std::move(oc), sc.HTTPClient);
  }
  return {};
}

}  // namespace

base::Result<HTTPClientOptions> HTTPClientOptionsFor(const base::Context& ctx,
                                                     const backend::DataSourceInstanceSettings& settings) {
  proxy::DataSourceSettings ds{settings.UID, settings.Name, settings.Type, settings.JSONData,
                               &settings.DecryptedSecureJSONData};
  auto po = proxy::ProxyOptionsFromContext(ctx, ds);
  if (!po.ok()) return po.error();
  HTTPClientOptions out;
  out.ProxyOptions = std::move(po).value();
  // The switch is on but the host configures no proxy: requests go direct,
  // which the operator should hear about once per instance.
  if (out.ProxyOptions && out.ProxyOptions->Enabled && !out.ProxyOptions->ClientCfg)
    backend::log::DefaultLogger()->FromContext(ctx)->Warn(
        "enableSecureSocksProxy is set but no secure SOCKS proxy is configured on the host; requests go direct",
        {"datasourceUid", settings.UID});
  return out;
}

base::Result<std::string> GetVariableValue(const std::string& id, const ps::Map<ps::Variable>& defs,
                                           const Variables& values) {
  const ps::Variable* def = defs.get(id);
  if (!def) return base::Errorf("definition not found for variable `%s`", id);
  if (auto it = values.find(id); it != values.end()) return it->second;
  return def->defaultValue;
}

Variables VariablesWithDefaults(const ps::Map<ps::Variable>& defs, const Variables& values) {
  Variables out = values;
  for (const auto& [id, def] : defs)
    if (!def.defaultValue.empty() && out.find(id) == out.end()) out.emplace(id, def.defaultValue);
  return out;
}

std::string ApplyVariable(std::string text, const std::string& id, const std::string& value) {
  const std::string needle = "{" + id + "}";
  size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string::npos) {
    text.replace(pos, needle.size(), value);
    pos += value.size();
  }
  return text;
}

base::Result<std::shared_ptr<ServiceClient>> NewService(const base::Context&, const Variables& variables,
                                                        const ServiceInputs& in) {
  auto sc = std::make_shared<ServiceClient>();
  sc->name = in.service->name;
  sc->description = in.service->description;
  sc->pluginSpec = in.sharedSpec ? in.sharedSpec : std::make_shared<const ps::Spec>(*in.spec);
  sc->serviceSpec = *in.service;
  sc->config = in.config;
  static const Variables kNoVariables;
  static const ClientCustomizations kNoCustomizations;
  sc->getVariables = []() -> const Variables& { return kNoVariables; };
  sc->getCustomizations = []() -> const ClientCustomizations& { return kNoCustomizations; };

  const ps::SpecDefinitions& defs = in.spec->defs;
  if (!sc->config.server.id.empty()) {
    const ps::Server* server = defs.servers.get(sc->config.server.id);
    if (!server) return base::Errorf("server definition not found for %s", sc->config.server.id);
    std::string url = server->url;
    for (const auto& ref : server->variables) {
      auto value = GetVariableValue(ref.ref, defs.variables, variables);
      if (!value.ok()) return value.error();
      url = ApplyVariable(std::move(url), ref.ref, *value);
    }
    sc->baseUrl = std::move(url);
  }
  if (sc->config.auth.id.empty()) {
    sc->auth.type = std::string(ps::kAuthTypeNone);
  } else {
    const ps::AuthMethod* m = defs.authMethods.get(sc->config.auth.id);
    if (!m) return base::Errorf("auth spec not found for %s", sc->config.auth.id);
    sc->auth = *m;
  }
  if (auto err = buildHTTPClient(*sc, in.httpOptions)) return base::Errorf("error creating http client. %w", err);
  auto policy = upstream::CheckPolicy(in.serviceId, sc->config.cache, sc->config.rateLimit, sc->config.retry);
  if (!policy.ok()) return policy.error();
  sc->etiquette = std::make_shared<const upstream::Upstream>(in.serviceId, *policy);

  std::vector<std::string> ids(in.service->queries.begin(), in.service->queries.end());
  for (const auto& h : in.service->healthChecks)
    if (std::find(ids.begin(), ids.end(), h) == ids.end()) ids.push_back(h);
  sc->id = in.serviceId;
  const std::string& serviceName = in.serviceId;
  for (const auto& qid : ids) {
    const ps::Query* q = defs.queries.get(qid);
    if (!q) return base::Errorf("query definition not found for query %s in service %s", qid, serviceName);
    sc->queryDefs[qid] = *q;
    for (const auto& p : q->params) {
      if (!p.fetchOptions) continue;
      const ps::Query* fq = defs.queries.get(p.fetchOptions->query);
      if (!fq)
        return base::Errorf("fetch options query definition not found for query %s in service %s",
                            p.fetchOptions->query, serviceName);
      sc->queryDefs[p.fetchOptions->query] = *fq;
    }
  }
  return sc;
}

base::Result<ClientPtr> New(const base::Context& ctx, const ps::Spec& spec,
                            const backend::DataSourceInstanceSettings& settings,
                            const std::vector<ClientOption>& options) {
  return New(ctx, std::make_shared<const ps::Spec>(spec), settings, options);
}

base::Result<ClientPtr> New(const base::Context& ctx, std::shared_ptr<const ps::Spec> sharedSpec,
                            const backend::DataSourceInstanceSettings& settings,
                            const std::vector<ClientOption>& options) {
  if (!sharedSpec) throw std::invalid_argument("spec cannot be nil");
  const ps::Spec& spec = *sharedSpec;
  auto client = std::make_shared<Client>();
  client->Name = spec.name;
  client->Spec = std::move(sharedSpec);

  auto decoded = DecodeJsonData(settings.JSONData);
  if (!decoded.ok()) return base::Error::New("error while parsing plugin configuration");
  auto jsonData = std::make_shared<JsonData>(std::move(decoded).value());

  auto httpOptions = HTTPClientOptionsFor(ctx, settings);
  if (!httpOptions.ok()) return base::Error::New("error while parsing proxy options");

  const ps::SpecDefinitions& defs = spec.defs;
  const auto& secrets = settings.DecryptedSecureJSONData;
  auto customizations = client->Customizations;
  for (const auto& id : spec.services) {
    ServiceConfig cfg;
    if (auto it = jsonData->services.find(id); it != jsonData->services.end()) cfg = it->second;
    const ps::Service* def = defs.services.get(id);
    if (!def) return base::Errorf("definition not found for service id %s", id);
    if (def->type == ps::kServiceTypeRest) {
      if (cfg.server.id.empty() && !def->servers.empty()) cfg.server.id = def->servers.front();
      const ps::Server* server = defs.servers.get(cfg.server.id);
      if (cfg.auth.id.empty() && server && !server->authMethods.empty())
        cfg.auth.id = server->authMethods.front();
    }
    if (const ps::AuthMethod* m = cfg.auth.id.empty() ? nullptr : defs.authMethods.get(cfg.auth.id)) {
      if (m->type == ps::kAuthTypeAPIKeys) {
        for (const auto& k : m->keys) {
          std::string v = secure(secrets, id + ".apiKey." + k.key);
          if (!v.empty()) {
            if (!startsWith(v, k.prefix)) v = k.prefix + v;
            if (!endsWith(v, k.suffix)) v += k.suffix;
          }
          cfg.auth.Keys[k.key] = v;
        }
      } else if (m->type == ps::kAuthTypeOAuth2ClientCredentials) {
        cfg.auth.TokenUrl = m->tokenUrl;
        if (!m->clientId.empty()) cfg.auth.ClientId = m->clientId;
      }
      for (const auto& ref : m->variables) {
        auto value = GetVariableValue(ref.ref, defs.variables, jsonData->variables);
        if (!value.ok()) return value.error();
        cfg.auth.TokenUrl = ApplyVariable(cfg.auth.TokenUrl, ref.ref, *value);
        if (!m->clientId.empty()) cfg.auth.ClientId = ApplyVariable(cfg.auth.ClientId, ref.ref, *value);
      }
    }
    cfg.auth.Password = secure(secrets, id + ".password");
    cfg.auth.Token = secure(secrets, id + ".token");
    cfg.auth.ClientSecret = secure(secrets, id + ".clientSecret");
    if (cfg.auth.tls.selfSignedCert.enabled)
      cfg.auth.tls.selfSignedCert.Certificate = secure(secrets, id + ".tls.selfSignedCert");
    if (cfg.auth.tls.clientAuth.enabled) {
      cfg.auth.tls.clientAuth.ClientCertificate = secure(secrets, id + ".tls.clientCert");
      cfg.auth.tls.clientAuth.ClientKey = secure(secrets, id + ".tls.clientKey");
    }
    jsonData->services[id] = cfg;
    if (cfg.disabled) continue;

    ServiceInputs in{id, &spec, client->Spec, def, cfg, *httpOptions};
    auto sc = NewService(ctx, jsonData->variables, in);
    if (!sc.ok()) return sc.error();
    (*sc)->id = id;
    (*sc)->pluginSpec = client->Spec;
    (*sc)->getVariables = [jsonData]() -> const Variables& { return jsonData->variables; };
    (*sc)->getCustomizations = [customizations]() -> const ClientCustomizations& { return *customizations; };
    client->Services[id] = *sc;
  }

  for (const auto& opt : options)
    if (opt) opt(*client);
  if (auto err = client->Validate(spec)) return err;
  return client;
}

base::Error Client::Validate(const ps::Spec& spec) const {
  const ClientCustomizations& cz = *Customizations;
  for (const auto& [id, q] : spec.defs.queries) {
    if (!q.executor.empty() && !cz.CustomQueryExecutors.count(q.executor))
      return base::Errorf("custom query executor definition not found for query %s, executor %s", id, q.executor);
    if (!q.parsingOptions.framer.empty() && !cz.CustomFramers.count(q.parsingOptions.framer))
      return base::Errorf("custom framer definition not found for query %s, framer %s", id,
                          q.parsingOptions.framer);
  }
  return {};
}

base::Error ServiceClient::validateVariables() const {
  if (serviceSpec.type != ps::kServiceTypeRest || config.server.id.empty()) return {};
  const ps::Server* server = pluginSpec->defs.servers.get(config.server.id);
  if (!server) return base::Errorf("server definition not found for %s", config.server.id);
  const Variables& vars = getVariables();
  for (const auto& ref : server->variables) {
    if (!ref.required) continue;
    auto it = vars.find(ref.ref);
    if (it != vars.end() && !it->second.empty()) continue;
    const ps::Variable* def = pluginSpec->defs.variables.get(ref.ref);
    return base::Errorf("%s missing", def && !def->name.empty() ? def->name : ref.ref);
  }
  return {};
}

}  // namespace pluginclient
