// Building blocks of tracer set-up: the provider kinds the process can
// install, the sampler choice, the propagator list and the resource.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backend/tracing/attributes.h"
#include "backend/tracing/propagation.h"
#include "backend/tracing/sdk.h"
#include "backend/tracing/tracer.h"
#include "base/result.h"

namespace tracerprovider {

// A provider installed by tracer set-up; Shutdown flushes pending spans.
class TracerProvider : public tracing::TracerProvider {
 public:
  virtual base::Error Shutdown(const base::Context& ctx) = 0;
};
using TracerProviderPtr = std::shared_ptr<TracerProvider>;

// Non-recording spans that keep the parent's span context; Shutdown succeeds.
class noopTracerProvider final : public TracerProvider {
 public:
  tracing::TracerPtr GetTracer(std::string_view name, std::string_view version = {}) override;
  base::Error Shutdown(const base::Context&) override { return {}; }
};

// The profiling wrapper answers Tracer; the wrapped recording provider
// answers Shutdown.
class profilingTracerProvider final : public TracerProvider {
 public:
  profilingTracerProvider(tracing::TracerProviderPtr profiling, std::shared_ptr<tracing::SdkTracerProvider> sdk)
      : profilingProvider_(std::move(profiling)), sdkProvider_(std::move(sdk)) {}
  tracing::TracerPtr GetTracer(std::string_view name, std::string_view version = {}) override {
    return profilingProvider_->GetTracer(name, version);
  }
  base::Error Shutdown(const base::Context& ctx) override { return sdkProvider_->Shutdown(ctx); }
  const std::shared_ptr<tracing::SdkTracerProvider>& Sdk() const { return sdkProvider_; }

 private:
  tracing::TracerProviderPtr profilingProvider_;
  std::shared_ptr<tracing::SdkTracerProvider> sdkProvider_;
};

// Sampler types of the configuration.
inline constexpr std::string_view kSamplerConst = "const";
inline constexpr std::string_view kSamplerProbabilistic = "probabilistic";
inline constexpr std::string_view kSamplerRateLimiting = "rateLimiting";
inline constexpr std::string_view kSamplerRemote = "remote";

// "w3c" and "jaeger", comma separated; empty gives trace context + baggage.
base::Result<tracing::PropagatorPtr> NewTextMapPropagator(std::string_view list);

// The root sampler for a sampler type and parameter (not yet parent based).
base::Result<tracing::SamplerPtr> NewSampler(std::string_view samplerType, double param,
                                             const std::string& remoteUrl, const std::string& remoteServiceName);

// Empty address: the no-op provider. Otherwise an exporting provider with a
// parent-based sampler over the root sampler, wrapped for profiling.
base::Result<TracerProviderPtr> NewTracerProvider(const std::string& address, std::string_view samplerType,
                                                  const std::string& remoteUrl,
                                                  const std::string& remoteServiceName, double param,
                                                  const tracing::Attributes& resourceAttributes);

// The resource: the given attributes, then the process runtime and the
// telemetry SDK descriptions.
tracing::Resource NewResource(const tracing::Attributes& attributes);

// Installs both process-wide.
void InitGlobalTracerProvider(tracing::TracerProviderPtr provider, tracing::PropagatorPtr propagator);

}  // namespace tracerprovider
