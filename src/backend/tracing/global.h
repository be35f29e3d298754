// The process-wide tracer provider, propagator and default tracer. They are
// set before serving starts and only read afterwards.
#pragma once

#include <functional>
#include <string>

#include "backend/tracing/propagation.h"
#include "backend/tracing/tracer.h"

namespace tracing {

// The instrumentation-scope name of the default tracer.
inline constexpr std::string_view kDefaultTracerName = "pluma/backend";

// Unconfigured: the no-op provider and the W3C Trace Context propagator.
TracerProviderPtr GetTracerProvider();
PropagatorPtr GetTextMapPropagator();
void SetTracerProvider(TracerProviderPtr provider);
void SetTextMapPropagator(PropagatorPtr propagator);

// How the tenant id of a call is read from its context (installed by the
// tenant layer; until then no tenant attribute is set).
using TenantIdFunc = std::function<std::string(const base::Context&)>;
void SetTenantIdFunc(TenantIdFunc fn);
std::string TenantIdFromContext(const base::Context& ctx);

// Starts spans on the wrapped tracer and tags each with "tenant_id" when
// the new context carries a tenant id.
class contextualTracer final : public Tracer {
 public:
  explicit contextualTracer(TracerPtr inner) : inner_(std::move(inner)) {}
  SpanStart Start(const base::Context& parent, std::string_view name, const StartOptions& opts = {}) override;
  const TracerPtr& Inner() const { return inner_; }

 private:
  TracerPtr inner_;
};

// The process-wide tracer: on first use, a contextualTracer over the
// provider's tracer named kDefaultTracerName, unless InitDefaultTracer
// replaced it.
TracerPtr DefaultTracer();
void InitDefaultTracer(TracerPtr tracer);
// The tracer of the gRPC server spans ("pluma/grpc"), cached per installed
// provider.
TracerPtr ServerTracer();

}  // namespace tracing
