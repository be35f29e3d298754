// Per-data-source instances: what is cached, how keys and updates are
// decided, and the manager interface.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "backend/plugin_context.h"
#include "base/context.h"
#include "base/result.h"

namespace instancemgmt {

// A data source instance. It offers capabilities by also deriving from the
// handler interfaces (backend::QueryDataHandler, backend::CheckHealthHandler,
// backend::CallResourceHandler, ...) and may derive from InstanceDisposer.
// Instances are shared by concurrent calls and must be safe for that.
class Instance {
 public:
  virtual ~Instance() = default;
};
using InstancePtr = std::shared_ptr<Instance>;

class InstanceDisposer {
 public:
  virtual ~InstanceDisposer() = default;
  // Called once when the instance is retired.
  virtual void Dispose() = 0;
};

struct CachedInstance {
  backend::PluginContext PluginContext;  // of the call that created it
  InstancePtr instance;
};

class InstanceProvider {
 public:
  virtual ~InstanceProvider() = default;
  virtual base::Result<std::string> GetKey(const base::Context& ctx, const backend::PluginContext& pc) = 0;
  virtual bool NeedsUpdate(const base::Context& ctx, const backend::PluginContext& pc, const CachedInstance& cached) = 0;
  virtual base::Result<InstancePtr> NewInstance(const base::Context& ctx, const backend::PluginContext& pc) = 0;
};

using InstanceCallbackFunc = std::function<void(const InstancePtr&)>;

class InstanceManager {
 public:
  virtual ~InstanceManager() = default;
  virtual base::Result<InstancePtr> Get(const base::Context& ctx, const backend::PluginContext& pc) = 0;
  // Fails with "fn cannot be nil" without a callback.
  virtual base::Error Do(const base::Context& ctx, const backend::PluginContext& pc, const InstanceCallbackFunc& fn);
};
using InstanceManagerPtr = std::shared_ptr<InstanceManager>;

}  // namespace instancemgmt
