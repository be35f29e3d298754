#include "backend/request_context.h"

#include "config/vantora_cfg.h"
#include "experimental/status/source.h"

namespace backend {

namespace {

// The endpoint and a copy of the plugin context share one context entry:
// every call stores both, and one entry holding the copy inline is one
// allocation and one step of every lookup instead of four and two.
struct requestValues {
  Endpoint endpoint;
  // Tells a stored but empty plugin context from none at all, as when just the endpoint was set.
  bool hasPluginContext = false;
  PluginContext pluginContext;
};
const base::ContextKey<requestValues> kRequestKey{"backend.request"};

const requestValues* requestValuesOf(const base::Context& ctx) { return ctx.Value(kRequestKey); }

}  // namespace

base::Context WithRequestContext(const base::Context& ctx, Endpoint endpoint, const PluginContext& pc) {
  base::Context out = status::InitSource(ctx);
  out = out.WithValue(kRequestKey, requestValues{endpoint, true, pc});
  return config::WithVantoraConfig(out, pc.VantoraConfig ? pc.VantoraConfig : EmptyVantoraConfig());
}

base::Context WithEndpoint(const base::Context& ctx, Endpoint endpoint) {
  const requestValues* cur = requestValuesOf(ctx);
  // Contexts are extended, not changed: ctx keeps its old entry and the returned context gets a
  // new one.
  return ctx.WithValue(kRequestKey, cur ? requestValues{endpoint, cur->hasPluginContext, cur->pluginContext}
                                        : requestValues{endpoint, false, PluginContext()});
}

Endpoint EndpointFromContext(const base::Context& ctx) {
  const requestValues* v = requestValuesOf(ctx);
  return v ? v->endpoint : Endpoint();
}

base::Context WithPluginContext(const base::Context& ctx, const PluginContext& pc) {
  const requestValues* cur = requestValuesOf(ctx);
  return ctx.WithValue(kRequestKey, requestValues{cur ? cur->endpoint : Endpoint(), true, pc});
}

const PluginContext* PluginContextPtrFromContext(const base::Context& ctx) {
  const requestValues* v = requestValuesOf(ctx);
  // The pointer leads into the context's entry, so it must not be used after the contexts holding
  // that entry are gone.
  return v && v->hasPluginContext ? &v->pluginContext : nullptr;
}

PluginContext PluginConfigFromContext(const base::Context& ctx) {
  auto* p = PluginContextPtrFromContext(ctx);
  return p ? *p : PluginContext();
}

const User* UserFromContext(const base::Context& ctx) {
  auto* p = PluginContextPtrFromContext(ctx);
  return p ? p->User.get() : nullptr;
}

}  // namespace backend
