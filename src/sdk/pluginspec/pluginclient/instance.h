// The data source instance: the connector client behind the runtime's
// handler interfaces, and the factory the runtime calls per data source.
#pragma once

#include <functional>
#include <memory>

#include "backend/handler.h"
#include "backend/instancemgmt/instance.h"
#include "sdk/pluginspec/pluginclient/client.h"
#include "sdk/pluginspec/pluginclient/live/hub.h"

namespace pluginclient {

class Instance final : public instancemgmt::Instance,
                       public backend::QueryDataHandler,
                       public backend::CheckHealthHandler,
                       public backend::CallResourceHandler,
                       public backend::StreamHandler,
                       public instancemgmt::InstanceDisposer {
 public:
  Instance(ClientPtr client, live::HubPtr hub) : client_(std::move(client)), hub_(std::move(hub)) {}

  base::Result<backend::QueryDataResponsePtr> QueryData(const base::Context& ctx,
                                                        backend::QueryDataRequest* req) override;
  base::Result<backend::CheckHealthResult> CheckHealth(const base::Context& ctx,
                                                       backend::CheckHealthRequest* req) override;
  // The editors' resource routes.
  base::Error CallResource(const base::Context& ctx, backend::CallResourceRequest* req,
                           backend::CallResourceResponseSender* sender) override;
  // Live queries: a query that asks to be live gets the channel of its
  // key on its frames; the host subscribes to it and runs one stream per
  // channel, which this instance serves by polling (live/hub.h).
  base::Result<backend::SubscribeStreamResponse> SubscribeStream(const base::Context& ctx,
                                                                 backend::SubscribeStreamRequest* req) override;
  // Channels take nothing from the host.
  base::Result<backend::PublishStreamResponse> PublishStream(const base::Context& ctx,
                                                             backend::PublishStreamRequest* req) override;
  base::Error RunStream(const base::Context& ctx, backend::RunStreamRequest* req,
                        backend::StreamSender* sender) override;
  // Ends the instance's live streams when it is retired.
  void Dispose() override;

  const Client& client() const { return *client_; }
  live::Hub& liveHub() const { return *hub_; }

 private:
  void markLive(const backend::QueryDataRequest& req, backend::QueryDataResponse& resp) const;

  ClientPtr client_;
  live::HubPtr hub_;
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
