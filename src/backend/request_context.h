// Values that the composed handler stores in every request context.
#pragma once

#include <memory>

#include "backend/endpoint.h"
#include "backend/plugin_context.h"
#include "base/context.h"

namespace backend {

// Status source cell, endpoint, plugin context (and through it the user and
// user agent) and host configuration, in one step.
base::Context WithRequestContext(const base::Context& ctx, Endpoint endpoint, const PluginContext& pc);

base::Context WithEndpoint(const base::Context& ctx, Endpoint endpoint);
Endpoint EndpointFromContext(const base::Context& ctx);

base::Context WithPluginContext(const base::Context& ctx, const PluginContext& pc);
// The stored plugin context, or an all-empty one.
PluginContext PluginConfigFromContext(const base::Context& ctx);
// Same without a copy; nullptr when none is stored.
const PluginContext* PluginContextPtrFromContext(const base::Context& ctx);

// The user of the stored plugin context (nullptr when absent); its user
// agent is read through PluginContextPtrFromContext.
const User* UserFromContext(const base::Context& ctx);

}  // namespace backend
