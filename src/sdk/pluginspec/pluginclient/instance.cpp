/*
 * Puts the connector client behind the host's handler calls and builds instances around it.
 * Queries and health checks refuse a null request before reaching the client, and a query's answer
 * passes through markLive on its way back. Both ways of building an instance create the client
 * first, and the live hub, made for the organisation in the context, only once that has succeeded.
 */
#include "sdk/pluginspec/pluginclient/instance.h"

#include <stdexcept>

#include "backend/log/logger.h"
#include "backend/request_context.h"
#include "sdk/pluginspec/load.h"
#include "sdk/pluginspec/pluginclient/routes.h"

namespace pluginclient {

base::Result<backend::QueryDataResponsePtr> Instance::QueryData(const base::Context& ctx,
                                                                backend::QueryDataRequest* req) {
  if (!req) return base::Error::New("req cannot be nil");
  auto resp = client_->QueryData(ctx, *req);
  // Changes the answer in place, so it needs a successful result that also holds a response.
  if (resp.ok() && *resp) markLive(*req, **resp);
  return resp;
}

base::Error Instance::CallResource(const base::Context& ctx, backend::CallResourceRequest* req,
                                   backend::CallResourceResponseSender* sender) {
  // The qualified name reaches the free function; a bare CallResource would find this member
  // instead.
  return pluginclient::CallResource(*client_, ctx, req, sender);
}

base::Result<backend::CheckHealthResult> Instance::CheckHealth(const base::Context& ctx,
                                                               backend::CheckHealthRequest* req) {
  if (!req) return base::Error::New("req cannot be nil");
  return client_->CheckHealth(ctx, *req);
}

base::Result<instancemgmt::InstancePtr> NewDataSourceInstanceFromSpec(
    const base::Context& ctx, std::string_view specJSON, const backend::DataSourceInstanceSettings& settings,
    const std::vector<ClientOption>& options) {
  auto spec = pluginspec::Load(specJSON);
  if (!spec.ok()) {
    backend::log::DefaultLogger()->Error("error reading spec", {"err", spec.error().Message()});
    return spec.error();
  }
  auto client = New(ctx, *spec, settings, options);
  if (!client.ok()) return client.error();
  return instancemgmt::InstancePtr(std::make_shared<Instance>(
      std::move(client).value(), live::Hub::New(backend::PluginConfigFromContext(ctx).OrgID, settings)));
}

InstanceFactory NewInstanceFactory(std::shared_ptr<const pluginspec::Spec> spec) {
  // Thrown while the factory is being made, so a null spec shows before the first instance is
  // requested.
  if (!spec) throw std::invalid_argument("spec cannot be nil");
  // The closure holds the shared spec for as long as the factory or a copy of it lives.
  return [spec = std::move(spec)](const base::Context& ctx, const backend::DataSourceInstanceSettings& settings)
             -> base::Result<instancemgmt::InstancePtr> {
    auto client = New(ctx, spec, settings);
    if (!client.ok()) return client.error();
    return instancemgmt::InstancePtr(std::make_shared<Instance>(
        std::move(client).value(), live::Hub::New(backend::PluginConfigFromContext(ctx).OrgID, settings)));
  };
}

}  // namespace pluginclient
