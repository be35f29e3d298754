#include "sdk/pluginspec/pluginclient/service_definition.h"

#include <algorithm>

#include "base/format.h"

namespace pluginclient {

namespace ps = pluginspec;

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

base::Result<ServiceDefinitionPtr> DefineService(const Variables& variables, const ServiceDefinitionInputs& in) {
  auto sd = std::make_shared<ServiceDefinition>();
  sd->id = in.serviceId;
  sd->name = in.service->name;
  sd->description = in.service->description;
  sd->pluginSpec = in.spec;
  sd->serviceSpec = *in.service;
  sd->queryIds.assign(in.service->queries.begin(), in.service->queries.end());
  sd->config = in.config;
  sd->variables = variables;

  const ps::SpecDefinitions& defs = in.spec->defs;
  sd->variablesWithDefaults = VariablesWithDefaults(defs.variables, variables);
  if (!sd->config.server.id.empty()) {
    const ps::Server* server = defs.servers.get(sd->config.server.id);
    if (!server) return base::Errorf("server definition not found for %s", sd->config.server.id);
    std::string url = server->url;
    for (const auto& ref : server->variables) {
      auto value = GetVariableValue(ref.ref, defs.variables, variables);
      if (!value.ok()) return value.error();
      url = ApplyVariable(std::move(url), ref.ref, *value);
    }
    sd->baseUrl = std::move(url);
  }
  if (sd->config.auth.id.empty()) {
    sd->auth.type = std::string(ps::kAuthTypeNone);
  } else {
    const ps::AuthMethod* m = defs.authMethods.get(sd->config.auth.id);
    if (!m) return base::Errorf("auth spec not found for %s", sd->config.auth.id);
    sd->auth = *m;
  }

  std::vector<std::string> ids = sd->queryIds;
  for (const auto& h : in.service->healthChecks)
    if (std::find(ids.begin(), ids.end(), h) == ids.end()) ids.push_back(h);
  for (const auto& qid : ids) {
    const ps::Query* q = defs.queries.get(qid);
    if (!q) return base::Errorf("query definition not found for query %s in service %s", qid, in.serviceId);
    sd->queryDefs[qid] = *q;
    for (const auto& p : q->params) {
      if (!p.fetchOptions) continue;
      const ps::Query* fq = defs.queries.get(p.fetchOptions->query);
      if (!fq)
        return base::Errorf("fetch options query definition not found for query %s in service %s",
                            p.fetchOptions->query, in.serviceId);
      sd->queryDefs[p.fetchOptions->query] = *fq;
    }
  }
  return ServiceDefinitionPtr(std::move(sd));
}

base::Error validateVariables(const ServiceDefinition& service) {
  if (service.serviceSpec.type != ps::kServiceTypeRest || service.config.server.id.empty()) return {};
  const ps::SpecDefinitions& defs = service.pluginSpec->defs;
  const ps::Server* server = defs.servers.get(service.config.server.id);
  if (!server) return base::Errorf("server definition not found for %s", service.config.server.id);
  for (const auto& ref : server->variables) {
    if (!ref.required) continue;
    auto it = service.variables.find(ref.ref);
    if (it != service.variables.end() && !it->second.empty()) continue;
    const ps::Variable* def = defs.variables.get(ref.ref);
    return base::Errorf("%s missing", def && !def->name.empty() ? def->name : ref.ref);
  }
  return {};
}

bool matchesHealthCheckIf(const ServiceDefinition& service, const ps::Query& def) {
  if (!def.healthCheckIf) return true;
  auto v = GetVariableValue(def.healthCheckIf->ref, service.pluginSpec->defs.variables, service.variables);
  return v.ok() && *v == def.healthCheckIf->equals;
}

}  // namespace pluginclient
