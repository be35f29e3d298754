// Process start and end of tracing: reads the tracing configuration from
// the environment once, installs the process-wide provider, propagator and
// default tracer, and shuts the provider down when serving ends.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "backend/tracing/attributes.h"
#include "base/result.h"

namespace tracerprovider {

struct BuildInfo {
  std::string version;
  std::string pluginId;
};

struct SetupOptions {
  // Reads the build information; unset reads the executable's own.
  std::function<base::Result<BuildInfo>()> buildInfo;
};

struct TracingConfig {
  std::string address;
  std::string propagation;
  std::string samplerType;
  double samplerParam = 0;
  std::string samplerRemoteURL;
  std::string samplerRemoteServiceName;
  bool IsEnabled() const { return !address.empty(); }
};

TracingConfig getTracingConfig(const SetupOptions& opts);
tracing::Attributes getTracerCustomAttributes(std::string_view tracerName, const SetupOptions& opts);
std::string remoteSamplerServiceName(const SetupOptions& opts);

// Returns an error only when tracing is enabled and the provider or the
// propagator cannot be built; the caller fails start-up with
// "setup tracer: %w".
base::Error SetupTracer(std::string_view tracerName, const tracing::Attributes& customAttributes,
                        const SetupOptions& opts = {});

// At the end of serving: when the installed provider is one of ours, logs
// "Closing tracing" and shuts it down within 5 seconds; a failure is
// logged, never returned.
void CloseTracing();

}  // namespace tracerprovider
