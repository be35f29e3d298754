// Instances of data sources: keyed by data source id, tenant and proxy
// hash; rebuilt when the settings' update time or the host configuration
// changes.
#pragma once

#include <functional>
#include <memory>

#include "backend/instancemgmt/instance.h"
#include "backend/plugin_context.h"

namespace datasource {

// Builds the instance for one data source from a copy of its settings.
using InstanceFactoryFunc = std::function<base::Result<instancemgmt::InstancePtr>(
    const base::Context& ctx, const backend::DataSourceInstanceSettings& settings)>;

class instanceProvider final : public instancemgmt::InstanceProvider {
 public:
  explicit instanceProvider(InstanceFactoryFunc factory) : factory_(std::move(factory)) {}
  // "%d#%s#%s": id, tenant id, proxy hash. Fails with "data source instance
  // settings cannot be nil" without settings.
  base::Result<std::string> GetKey(const base::Context& ctx, const backend::PluginContext& pc) override;
  bool NeedsUpdate(const base::Context& ctx, const backend::PluginContext& pc,
                   const instancemgmt::CachedInstance& cached) override;
  base::Result<instancemgmt::InstancePtr> NewInstance(const base::Context& ctx,
                                                      const backend::PluginContext& pc) override;

 private:
  InstanceFactoryFunc factory_;
};

// Throws std::invalid_argument("fn cannot be nil") without a factory.
instancemgmt::InstanceManagerPtr NewInstanceManager(InstanceFactoryFunc factory);

}  // namespace datasource
