#include "backend/request_context.h"

#include "config/vantora_cfg.h"
#include "experimental/status/source.h"

namespace backend {

namespace {
const base::ContextKey<Endpoint> kEndpointKey{"backend.endpoint"};
const base::ContextKey<std::shared_ptr<const PluginContext>> kPluginContextKey{"backend.pluginContext"};
}  // namespace

base::Context WithRequestContext(const base::Context& ctx, Endpoint endpoint, const PluginContext& pc) {
  base::Context out = status::InitSource(ctx);
  out = WithEndpoint(out, endpoint);
  out = WithPluginContext(out, pc);
  return config::WithVantoraConfig(out, pc.VantoraConfig ? pc.VantoraConfig : std::make_shared<config::VantoraCfg>());
}

base::Context WithEndpoint(const base::Context& ctx, Endpoint endpoint) { return ctx.WithValue(kEndpointKey, endpoint); }

Endpoint EndpointFromContext(const base::Context& ctx) {
  auto* e = ctx.Value(kEndpointKey);
  return e ? *e : Endpoint();
}

base::Context WithPluginContext(const base::Context& ctx, const PluginContext& pc) {
  return ctx.WithValue(kPluginContextKey, std::shared_ptr<const PluginContext>(std::make_shared<PluginContext>(pc)));
}

const PluginContext* PluginContextPtrFromContext(const base::Context& ctx) {
  auto* p = ctx.Value(kPluginContextKey);
  return p ? p->get() : nullptr;
}

PluginContext PluginConfigFromContext(const base::Context& ctx) {
  auto* p = PluginContextPtrFromContext(ctx);
  return p ? *p : PluginContext();
}

const User* UserFromContext(const base::Context& ctx) {
  auto* p = PluginContextPtrFromContext(ctx);
  return p ? p->User.get() : nullptr;
}

const useragent::UserAgent* UserAgentFromContext(const base::Context& ctx) {
  auto* p = PluginContextPtrFromContext(ctx);
  return p ? p->UserAgent.get() : nullptr;
}

}  // namespace backend
