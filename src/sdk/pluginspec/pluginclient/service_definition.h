// What one service of a data source is, resolved once from the spec and
// the settings: its id, definitions, base URL, auth method, the query
// definitions it may run, its settings after credential filling and the
// data source's variable values. Immutable once built; shared by the
// service's sender and every query.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "sdk/pluginspec/pluginclient/config.h"
#include "sdk/pluginspec/pluginclient/query.h"
#include "sdk/pluginspec/spec.h"

namespace pluginclient {

struct ServiceDefinition {
  std::string id;
  std::string name;
  std::string description;
  std::shared_ptr<const pluginspec::Spec> pluginSpec;
  pluginspec::Service serviceSpec;
  std::vector<std::string> queryIds;  // the service's `queries`, in order
  std::string baseUrl;
  pluginspec::AuthMethod auth;  // type "none" when no method is chosen
  std::map<std::string, pluginspec::Query, std::less<>> queryDefs;
  ServiceConfig config;
  Variables variables;              // the data source's values, as set
  Variables variablesWithDefaults;  // the same, with every declared default filled in
};

using ServiceDefinitionPtr = std::shared_ptr<const ServiceDefinition>;

// The service's definition, settings and the spec it comes from.
struct ServiceDefinitionInputs {
  std::string serviceId;
  std::shared_ptr<const pluginspec::Spec> spec;
  const pluginspec::Service* service = nullptr;
  ServiceConfig config;
};

// Resolves the base URL (server variables applied), the auth method and the
// query definitions (queries, health checks, fetch-options queries).
// Errors: "server definition not found for %s", "auth spec not found for
// %s", "query definition not found for query %s in service %s", "fetch
// options query definition not found for query %s in service %s", and
// those of GetVariableValue.
base::Result<ServiceDefinitionPtr> DefineService(const Variables& variables, const ServiceDefinitionInputs& in);

// For a "rest" service with a server: every required server variable has a
// non-empty value, else "%s missing" (its name, or its ref).
base::Error validateVariables(const ServiceDefinition& service);

// Whether a health-check definition's `healthCheckIf` condition holds (true
// without one).
bool matchesHealthCheckIf(const ServiceDefinition& service, const pluginspec::Query& def);

// The value of a variable: the settings' value when present (even empty),
// else the definition's default. Error "definition not found for variable `%s`".
base::Result<std::string> GetVariableValue(const std::string& id,
                                           const pluginspec::Map<pluginspec::Variable>& defs,
                                           const Variables& values);
// The data source's variable values, with the declared default of every
// variable the settings have no entry for.
Variables VariablesWithDefaults(const pluginspec::Map<pluginspec::Variable>& defs, const Variables& values);
// Replaces every "{id}" in text by value.
std::string ApplyVariable(std::string text, const std::string& id, const std::string& value);

}  // namespace pluginclient
