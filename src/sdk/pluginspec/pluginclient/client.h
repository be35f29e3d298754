// The connector client (the data source instance) and its per-service
// clients, built from the plugin spec and the data source settings.
// Immutable after New returns; shared by all concurrent calls.
//
// A service client is two parts built once: the service's definition
// (service_definition.h: what the service is) and its request sender
// (sender.h: how its requests are built and sent). The query path
// (query_path.h) runs over both, with the client's customizations passed
// to it explicitly.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/data.h"
#include "backend/diagnostics.h"
#include "backend/plugin_context.h"
#include "base/context.h"
#include "base/result.h"
#include "sdk/pluginspec/pluginclient/config.h"
#include "sdk/pluginspec/pluginclient/customizations.h"
#include "sdk/pluginspec/pluginclient/exchange.h"
#include "sdk/pluginspec/pluginclient/query.h"
#include "sdk/pluginspec/pluginclient/sender.h"
#include "sdk/pluginspec/pluginclient/service_definition.h"
#include "sdk/pluginspec/spec.h"

namespace pluginclient {

class ServiceClient {
 public:
  ServiceClient(ServiceDefinitionPtr definition, std::shared_ptr<const RequestSender> sender)
      : definition_(std::move(definition)), sender_(std::move(sender)) {}

  const ServiceDefinition& Definition() const { return *definition_; }
  const ServiceDefinitionPtr& SharedDefinition() const { return definition_; }
  const RequestSender& Sender() const { return *sender_; }

  // One query end to end.
  backend::DataResponse Query(const base::Context& ctx, const backend::QueryDataRequest& req,
                              const pluginclient::Query& q, const ClientCustomizations& cz) const;
  // The service's health-check queries (health.cpp).
  backend::CheckHealthResult CheckHealth(const base::Context& ctx, const backend::CheckHealthRequest& req,
                                         const ClientCustomizations& cz) const;

 private:
  ServiceDefinitionPtr definition_;
  std::shared_ptr<const RequestSender> sender_;
};

using ServiceClientPtr = std::shared_ptr<const ServiceClient>;

class Client {
 public:
  std::string Name;
  std::shared_ptr<const pluginspec::Spec> Spec;
  std::map<std::string, ServiceClientPtr, std::less<>> Services;
  std::shared_ptr<ClientCustomizations> Customizations = std::make_shared<ClientCustomizations>();

  base::Result<backend::QueryDataResponsePtr> QueryData(const base::Context& ctx,
                                                        const backend::QueryDataRequest& req) const;
  backend::CheckHealthResult CheckHealth(const base::Context& ctx, const backend::CheckHealthRequest& req) const;
  // Checks the customizations against the spec's executors and framers.
  base::Error Validate(const pluginspec::Spec& spec) const;
};

using ClientPtr = std::shared_ptr<Client>;
using ClientOption = std::function<void(Client&)>;

// Builds the instance. Options run after the service clients exist and
// before Validate; the customization middlewares they install reach every
// service's sender.
base::Result<ClientPtr> New(const base::Context& ctx, const pluginspec::Spec& spec,
                            const backend::DataSourceInstanceSettings& settings,
                            const std::vector<ClientOption>& options = {});
// The same around a spec shared by every instance (no copy is made).
base::Result<ClientPtr> New(const base::Context& ctx, std::shared_ptr<const pluginspec::Spec> spec,
                            const backend::DataSourceInstanceSettings& settings,
                            const std::vector<ClientOption>& options = {});

struct ServiceInputs {
  std::string serviceId;  // names the service in construction errors
  // The spec, shared (the client's) or copied into a fresh one when only
  // spec is given.
  const pluginspec::Spec* spec = nullptr;
  std::shared_ptr<const pluginspec::Spec> sharedSpec;
  const pluginspec::Service* service = nullptr;
  ServiceConfig config;
  HTTPClientOptions httpOptions;
};

// A service client on its own: its definition with these variable values,
// and a sender without customization middlewares.
base::Result<std::shared_ptr<ServiceClient>> NewService(const base::Context& ctx, const Variables& variables,
                                                        const ServiceInputs& in);

// The HTTP client options of a data source (its proxy options, from the
// settings and the host configuration in ctx).
base::Result<HTTPClientOptions> HTTPClientOptionsFor(const base::Context& ctx,
                                                     const backend::DataSourceInstanceSettings& settings);

}  // namespace pluginclient
