#include "sdk/pluginspec/pluginclient/client.h"

#include <stdexcept>

#include "backend/log/logger.h"
#include "backend/proxy/client.h"
#include "backend/request_context.h"
#include "base/format.h"
#include "internal/tenant/tenant.h"

namespace pluginclient {

namespace ps = pluginspec;

namespace {

// A missing secret and an empty one look the same to callers: both give an empty string.
std::string secure(const backend::SecureJSONData& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? std::string() : it->second;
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
  // The instance cache's identity of the data source and the version of its
  // settings: a rebuilt instance starts afresh, as its local state does.
  const std::string* tenantID = tenant::IDPtrFromContext(ctx);
  out.SharedInstance = (tenantID ? *tenantID : std::string()) + "|" +
                       std::to_string(backend::PluginConfigFromContext(ctx).OrgID) + "|" + std::to_string(settings.ID) +
                       "|" + settings.UID + "|" + std::to_string(backend::EpochMS(settings.Updated));
  // The switch is on but the host configures no proxy: requests go direct,
  // which the operator should hear about once per instance.
  if (out.ProxyOptions && out.ProxyOptions->Enabled && !out.ProxyOptions->ClientCfg)
    backend::log::DefaultLogger()->FromContext(ctx)->Warn(
        "enableSecureSocksProxy is set but no secure SOCKS proxy is configured on the host; requests go direct",
        {"datasourceUid", settings.UID});
  return out;
}

base::Result<std::shared_ptr<ServiceClient>> NewService(const base::Context&, const Variables& variables,
                                                        const ServiceInputs& in) {
  ServiceDefinitionInputs di{in.serviceId, in.sharedSpec ? in.sharedSpec : std::make_shared<const ps::Spec>(*in.spec),
                             in.service, in.config};
  auto definition = DefineService(variables, di);
  if (!definition.ok()) return definition.error();
  auto transport = NewTransport(**definition, in.httpOptions);
  if (!transport.ok()) return transport.error();
  auto sender = std::make_shared<const RequestSender>(*definition, std::move(transport).value());
  return std::make_shared<ServiceClient>(std::move(definition).value(), std::move(sender));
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
  JsonData jsonData = std::move(decoded).value();

  auto httpOptions = HTTPClientOptionsFor(ctx, settings);
  if (!httpOptions.ok()) return base::Error::New("error while parsing proxy options");

  const ps::SpecDefinitions& defs = spec.defs;
  const auto& secrets = settings.DecryptedSecureJSONData;
  for (const auto& id : spec.services) {
    ServiceConfig cfg;
    if (auto it = jsonData.services.find(id); it != jsonData.services.end()) cfg = it->second;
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
            if (!v.starts_with(k.prefix)) v = k.prefix + v;
            if (!v.ends_with(k.suffix)) v += k.suffix;
          }
          cfg.auth.Keys[k.key] = v;
        }
      } else if (m->type == ps::kAuthTypeOAuth2ClientCredentials) {
        cfg.auth.TokenUrl = m->tokenUrl;
        if (!m->clientId.empty()) cfg.auth.ClientId = m->clientId;
      }
      for (const auto& ref : m->variables) {
        auto value = GetVariableValue(ref.ref, defs.variables, jsonData.variables);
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
    jsonData.services[id] = cfg;
    if (cfg.disabled) continue;

    ServiceInputs in{id, &spec, client->Spec, def, cfg, *httpOptions};
    auto sc = NewService(ctx, jsonData.variables, in);
    if (!sc.ok()) return sc.error();
    client->Services[id] = std::move(sc).value();
  }

  for (const auto& opt : options)
    if (opt) opt(*client);
  // The senders carry the middlewares the options installed.
  if (const auto& middlewares = client->Customizations->Middlewares; !middlewares.empty())
    for (auto& [id, sc] : client->Services)
      if (sc)
        sc = std::make_shared<const ServiceClient>(
            sc->SharedDefinition(),
            std::make_shared<const RequestSender>(sc->SharedDefinition(), sc->Sender().SharedTransport(), middlewares));
  if (auto err = client->Validate(spec)) return err;
  return client;
}

// Checks all defined queries, including those no service uses, and returns the first executor or
// framer name that has no registered counterpart.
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

}  // namespace pluginclient
