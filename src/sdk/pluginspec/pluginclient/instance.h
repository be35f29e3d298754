// The data source instance: the connector client behind the runtime's
// handler interfaces, and the factory the runtime calls per data source.
#pragma once

#include <functional>
#include <memory>

#include "backend/handler.h"
#include "backend/instancemgmt/instance.h"
#include "sdk/pluginspec/pluginclient/client.h"

namespace pluginclient {

class Instance final : public instancemgmt::Instance,
                       public backend::QueryDataHandler,
                       public backend::CheckHealthHandler,
                       public backend::CallResourceHandler {
 public:
  explicit Instance(ClientPtr client) : client_(std::move(client)) {}

  base::Result<backend::QueryDataResponsePtr> QueryData(const base::Context& ctx,
                                                        backend::QueryDataRequest* req) override;
  base::Result<backend::CheckHealthResult> CheckHealth(const base::Context& ctx,
                                                       backend::CheckHealthRequest* req) override;
  // The editors' resource routes.
  base::Error CallResource(const base::Context& ctx, backend::CallResourceRequest* req,
                           backend::CallResourceResponseSender* sender) override;
  const Client& client() const { return *client_; }

 private:
  ClientPtr client_;
};

using InstanceFactory = std::function<base::Result<instancemgmt::InstancePtr>(
    const base::Context& ctx, const backend::DataSourceInstanceSettings& settings)>;

// The factory the runtime calls per data source: a client built from the
// settings and the spec in force, which the executable loaded once at
// start and which all instances share.
InstanceFactory NewInstanceFactory(std::shared_ptr<const pluginspec::Spec> spec);

// Loads a spec document (logging "error reading spec" when it cannot) and
// builds the client from it and the settings (tests, tools).
base::Result<instancemgmt::InstancePtr> NewDataSourceInstanceFromSpec(
    const base::Context& ctx, std::string_view specJSON, const backend::DataSourceInstanceSettings& settings,
    const std::vector<ClientOption>& options = {});

}  // namespace pluginclient
