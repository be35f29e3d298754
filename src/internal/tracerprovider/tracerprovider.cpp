/*
 * Builds the parts that tracer set-up installs. In NewTracerProvider the exporter feeds a batch
 * processor, NewSampler's result decides root spans and NewResource describes the process; the
 * recording provider made from them is then wrapped for profiling. NewTextMapPropagator stands
 * apart from that chain, and InitGlobalTracerProvider publishes both results. Bad configuration
 * comes back as an error, and nothing global changes until that last call.
 */
#include "internal/tracerprovider/tracerprovider.h"

#include <cstdio>

#include "backend/tracing/batch_processor.h"
#include "backend/tracing/global.h"
#include "backend/tracing/otlp_exporter.h"
#include "backend/tracing/remote_sampler.h"
#include "base/format.h"
#include "profiling/spanprofiler/provider.h"

namespace tracerprovider {

tracing::TracerPtr noopTracerProvider::GetTracer(std::string_view name, std::string_view version) {
  // One inner provider serves all instances; being a function-local static, it is created on first
  // use, and that creation is thread-safe.
  static tracing::NoopTracerProvider inner;
  return inner.GetTracer(name, version);
}

base::Result<tracing::PropagatorPtr> NewTextMapPropagator(std::string_view list) {
  std::vector<tracing::PropagatorPtr> parts;
  while (true) {
    size_t comma = list.find(',');
    // Without a comma the count is npos, so substr takes the rest of the list and the loop ends
    // after this item.
    std::string_view item = list.substr(0, comma);
    if (item == "w3c") parts.push_back(tracing::TraceContextPropagator());
    else if (item == "jaeger") parts.push_back(tracing::JaegerPropagator());
    else if (!item.empty()) return base::Errorf("unsupported OpenTelemetry propagator: %q", item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  // Empty items are skipped above, so "" and "," both end up here with the default pair, while
  // "w3c" alone gives trace context without baggage.
  if (parts.empty())
    return tracing::CompositePropagator({tracing::TraceContextPropagator(), tracing::BaggagePropagator()});
  if (parts.size() == 1) return parts.front();
  return tracing::CompositePropagator(std::move(parts));
}

base::Result<tracing::SamplerPtr> NewSampler(std::string_view samplerType, double param, const std::string& remoteUrl,
                                             const std::string& remoteServiceName) {
  // The const type is all or nothing: 1 or more samples everything, 0 or less nothing, and 0.5 is
  // an error. NaN fails both comparisons and is an error too.
  if (samplerType.empty() || samplerType == kSamplerConst) {
    if (param >= 1) return tracing::AlwaysSample();
    if (param <= 0) return tracing::NeverSample();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", param);
    return base::Errorf("invalid Param for const SamplerType - must be 0 or 1: %s", std::string(buf));
  }
  if (samplerType == kSamplerProbabilistic) return tracing::TraceIdRatioBased(param);
  if (samplerType == kSamplerRateLimiting) return tracing::SamplerPtr(std::make_shared<tracing::rateLimiter>(param));
  if (samplerType == kSamplerRemote) {
    tracing::RemoteSamplerOptions opts;
    opts.serviceName = remoteServiceName;
    opts.url = remoteUrl;
    // The same parameter serves as the sampling ratio of the initial sampler handed to the remote
    // one.
    opts.initialSampler = tracing::TraceIdRatioBased(param);
    return tracing::SamplerPtr(std::make_shared<tracing::RemoteSampler>(std::move(opts)));
  }
  return base::Errorf("invalid SamplerType type: %s", samplerType);
}

tracing::Resource NewResource(const tracing::Attributes& attributes) {
  tracing::Resource r;
  // The order matters if names repeat: the fixed runtime and SDK entries below are set after the
  // caller's attributes.
  for (const auto& kv : attributes) tracing::SetAttribute(r.attributes, kv);
  tracing::SetAttribute(r.attributes, {"process.runtime.name", "cpp"});
  tracing::SetAttribute(r.attributes, {"process.runtime.version", __VERSION__});
  // The standard's year is cut out of __cplusplus: 201703 / 100 is 2017, and 2017 % 100 gives 17,
  // hence "C++17".
  tracing::SetAttribute(r.attributes, {"process.runtime.description", std::string("GNU C++ ") + __VERSION__ + " (C++" + std::to_string(__cplusplus / 100 % 100) + ")"});
  tracing::SetAttribute(r.attributes, {"telemetry.sdk.name", "pluma"});
  tracing::SetAttribute(r.attributes, {"telemetry.sdk.language", "cpp"});
  tracing::SetAttribute(r.attributes, {"telemetry.sdk.version", "1.0.0"});
  return r;
}

base::Result<TracerProviderPtr> NewTracerProvider(const std::string& address, std::string_view samplerType,
                                                  const std::string& remoteUrl,
                                                  const std::string& remoteServiceName, double param,
                                                  const tracing::Attributes& resourceAttributes) {
  if (address.empty()) return TracerProviderPtr(std::make_shared<noopTracerProvider>());
  auto exporter = tracing::NewOtlpGrpcExporter({address});
  if (!exporter.ok()) return base::Errorf("new otel exporter: %w", exporter.error());
  auto root = NewSampler(samplerType, param, remoteUrl, remoteServiceName);
  if (!root.ok()) return base::Errorf("new otel SamplerType: %w", root.error());
  auto processor = std::make_shared<tracing::BatchSpanProcessor>(*exporter);
  // ParentBased lets a span with a parent follow the parent's decision, so the configured sampler
  // rules on root spans.
  auto sdk = std::make_shared<tracing::SdkTracerProvider>(tracing::ParentBased(*root), processor,
                                                          NewResource(resourceAttributes));
  auto profiling = std::make_shared<spanprofiler::Provider>(sdk);
  // Both pointers are kept because the profiling wrapper hands out tracers while Shutdown has to
  // reach the recording provider underneath.
  return TracerProviderPtr(std::make_shared<profilingTracerProvider>(profiling, sdk));
}

void InitGlobalTracerProvider(tracing::TracerProviderPtr provider, tracing::PropagatorPtr propagator) {
  tracing::SetTracerProvider(std::move(provider));
  tracing::SetTextMapPropagator(std::move(propagator));
}

}  // namespace tracerprovider
