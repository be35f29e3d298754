/*
 * Holds the process-wide tracing objects behind one mutex and builds the two cached tracers on
 * demand. Getters return shared pointers by value, so a caller keeps its object alive even if a
 * setter replaces it. Providers feed the tracers, and the tenant function feeds the attribute that
 * contextualTracer adds to spans.
 */
#include "backend/tracing/global.h"

#include <mutex>

namespace tracing {
namespace {

struct globals {
  std::mutex mu;
  TracerProviderPtr provider = std::make_shared<NoopTracerProvider>();
  PropagatorPtr propagator = TraceContextPropagator();
  TracerPtr defaultTracer;
  TracerPtr serverTracer;  // of `provider`, made on first use
  TenantIdFunc tenant;
};

globals& g() {
  static globals* gl = new globals();  // never destroyed: read by late threads
  return *gl;
}

}  // namespace

TracerProviderPtr GetTracerProvider() {
  std::lock_guard<std::mutex> l(g().mu);
  return g().provider;
}

PropagatorPtr GetTextMapPropagator() {
  std::lock_guard<std::mutex> l(g().mu);
  return g().propagator;
}

void SetTracerProvider(TracerProviderPtr provider) {
  std::lock_guard<std::mutex> l(g().mu);
  // Null restores the no-op provider, so g().provider can be dereferenced without a check.
  g().provider = provider ? std::move(provider) : std::make_shared<NoopTracerProvider>();
  // Drops the cached tracer so that the next ServerTracer call asks the new provider.
  g().serverTracer = nullptr;
}

void SetTextMapPropagator(PropagatorPtr propagator) {
  std::lock_guard<std::mutex> l(g().mu);
  g().propagator = propagator ? std::move(propagator) : TraceContextPropagator();
}

void SetTenantIdFunc(TenantIdFunc fn) {
  std::lock_guard<std::mutex> l(g().mu);
  g().tenant = std::move(fn);
}

std::string TenantIdFromContext(const base::Context& ctx) {
  // Copy out under the lock would cost a std::function copy per span; the
  // function is installed before serving and never changed afterwards.
  const TenantIdFunc& fn = g().tenant;
  return fn ? fn(ctx) : std::string();
}

SpanStart contextualTracer::Start(const base::Context& parent, std::string_view name, const StartOptions& opts) {
  SpanStart s = inner_->Start(parent, name, opts);
  // Skips the tenant lookup for spans that record nothing. The lookup uses the new span's context,
  // not the parent's.
  if (s.span->IsRecording()) {
    std::string tenant = TenantIdFromContext(s.ctx);
    if (!tenant.empty()) s.span->SetAttribute(KeyValue("tenant_id", std::move(tenant)));
  }
  return s;
}

TracerPtr ServerTracer() {
  std::lock_guard<std::mutex> l(g().mu);
  if (!g().serverTracer) g().serverTracer = g().provider->GetTracer("pluma/grpc");
  return g().serverTracer;
}

TracerPtr DefaultTracer() {
  std::lock_guard<std::mutex> l(g().mu);
  // Built from the provider installed at the first call and then kept, so the provider has to be
  // set before that.
  if (!g().defaultTracer)
    g().defaultTracer = std::make_shared<contextualTracer>(g().provider->GetTracer(kDefaultTracerName));
  return g().defaultTracer;
}

void InitDefaultTracer(TracerPtr tracer) {
  std::lock_guard<std::mutex> l(g().mu);
  // Passing null clears the cache, and the next DefaultTracer call builds the usual tracer again.
  g().defaultTracer = std::move(tracer);
}

}  // namespace tracing
