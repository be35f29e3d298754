// The handler behind the chain: finds the data source's instance and calls
// the requested capability on it.
#pragma once

#include "backend/handler.h"
#include "backend/instancemgmt/instance.h"

namespace automanagement {

class Manager final : public backend::Handler, public instancemgmt::InstanceManager {
 public:
  explicit Manager(instancemgmt::InstanceManagerPtr im) : im_(std::move(im)) {}

  base::Result<instancemgmt::InstancePtr> Get(const base::Context& ctx, const backend::PluginContext& pc) override {
    return im_->Get(ctx, pc);
  }
  base::Error Do(const base::Context& ctx, const backend::PluginContext& pc,
                 const instancemgmt::InstanceCallbackFunc& fn) override {
    return im_->Do(ctx, pc, fn);
  }

  PLUMA_HANDLER_OPERATIONS(PLUMA_OVERRIDE_OPERATION)

 private:
  // Dereferenced without a check by every method that looks up an instance, so the constructor
  // must be given a non-null manager.
  instancemgmt::InstanceManagerPtr im_;
};

}  // namespace automanagement
