/*
 * Turns environment variables and build information into process-wide tracing. SetupTracer reads
 * the configuration, builds a provider and then a propagator, and installs both once neither has
 * failed; an empty address takes a shorter path that installs a no-op provider. The global
 * provider is the state shared with CloseTracing, which fetches it back and shuts it down, so
 * SetupTracer has to run first.
 */
#include "internal/tracerprovider/setup.h"

#include <cerrno>
#include <cstdlib>

#include "backend/tracing/global.h"
#include "backend/tracing/log.h"
#include "base/format.h"
#include "build/buildinfo/buildinfo.h"
#include "internal/tenant/tenant.h"
#include "internal/tracerprovider/tracerprovider.h"

namespace tracerprovider {
namespace {

using tracing::Log;
using tracing::LogLevel;

const char* envOrNull(const char* name) { return std::getenv(name); }

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Parses a float the way the configuration is written: the whole text, no
// surrounding space.
base::Result<double> parseFloat(const std::string& text) {
  // strtod skips leading white space by itself, so " 0.5" has to be turned away before the call.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())))
    return base::Errorf("invalid number %q", text);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use: for "0.5x" end is at offset 3 of 4, so the
  // text is rejected.
  if (end != text.c_str() + text.size()) return base::Errorf("invalid number %q", text);
  // ERANGE covers both directions. "1e999" overflows to infinity and is refused, while an
  // underflowing "1e-400" passes as a value at or near zero.
  if (errno == ERANGE && (v > 1 || v < -1))
    return base::Errorf("number %q out of range", text);
  return v;
}

base::Result<BuildInfo> readBuildInfo(const SetupOptions& opts) {
  if (opts.buildInfo) return opts.buildInfo();
  auto info = buildinfo::GetBuildInfo();
  if (!info.ok()) return info.error();
  return BuildInfo{info->Version, info->PluginID};
}

}  // namespace

std::string remoteSamplerServiceName(const SetupOptions& opts) {
  auto bi = readBuildInfo(opts);
  if (!bi.ok()) {
    Log(LogLevel::Warn, "Could not get build info for remote sampler service name", {{"error", bi.error().Message()}});
    return "vantora-plugin";
  }
  return bi->pluginId.empty() ? "vantora-plugin" : bi->pluginId;
}

TracingConfig getTracingConfig(const SetupOptions& opts) {
  TracingConfig cfg;
  const char* address = envOrNull("VT_INSTANCE_OTLP_ADDRESS");
  // Unset ends here with defaults. Set but empty goes on through the parsing below, yet still
  // counts as disabled in IsEnabled.
  if (!address) return cfg;
  cfg.address = address;
  cfg.propagation = env("VT_INSTANCE_OTLP_PROPAGATION");
  cfg.samplerType = env("VT_INSTANCE_OTLP_SAMPLER_TYPE");
  std::string paramText = env("VT_INSTANCE_OTLP_SAMPLER_PARAM");
  auto param = parseFloat(paramText);
  if (param.ok()) {
    cfg.samplerParam = *param;
  } else {
    // An unset parameter arrives as empty text, which parseFloat refuses, so it also logs this
    // warning and gets 1.0; with the const sampler that means sampling everything.
    Log(LogLevel::Warn, "Could not parse sampler param to float, defaulting to 1.0",
        {{"samplerParam", paramText}, {"error", param.error().Message()}});
    cfg.samplerParam = 1.0;
  }
  cfg.samplerRemoteURL = env("VT_INSTANCE_OTLP_SAMPLER_REMOTE_URL");
  if (cfg.samplerType == kSamplerRemote) cfg.samplerRemoteServiceName = remoteSamplerServiceName(opts);
  return cfg;
}

tracing::Attributes getTracerCustomAttributes(std::string_view tracerName, const SetupOptions& opts) {
  std::string version;
  auto bi = readBuildInfo(opts);
  if (bi.ok()) {
    version = bi->version;
  } else {
    Log(LogLevel::Debug, "Failed to get build info", {{"error", bi.error().Message()}});
  }
  // The fallback covers a successful read that gave an empty version as well as a failed one.
  if (version.empty())
    if (const char* v = envOrNull("VT_PLUGIN_VERSION")) version = v;
  return {{"service.name", std::string(tracerName)}, {"service.version", version}};
}

base::Error SetupTracer(std::string_view tracerName, const tracing::Attributes& customAttributes,
                        const SetupOptions& opts) {
  // Spans of the contextual tracer carry the tenant that the tenant
  // middleware stored in the call's context.
  tracing::SetTenantIdFunc([](const base::Context& ctx) {
    const std::string* id = tenant::IDPtrFromContext(ctx);
    return id ? *id : std::string();
  });
  TracingConfig cfg = getTracingConfig(opts);
  if (!cfg.IsEnabled()) {
    // The result is dereferenced unchecked because NewTextMapPropagator accepts the literal "w3c";
    // a name it does not know would yield an error here.
    auto prop = NewTextMapPropagator("w3c");
    InitGlobalTracerProvider(std::make_shared<noopTracerProvider>(), *prop);
    return {};
  }
  tracing::Attributes attrs = getTracerCustomAttributes(tracerName, opts);
  // Custom attributes go last, so NewResource applies them after the service name and version.
  for (const auto& kv : customAttributes) attrs.push_back(kv);

  auto provider = NewTracerProvider(cfg.address, cfg.samplerType, cfg.samplerRemoteURL,
                                    cfg.samplerRemoteServiceName, cfg.samplerParam, attrs);
  if (!provider.ok()) return base::Errorf("new trace provider: %w", provider.error());
  auto propagator = NewTextMapPropagator(cfg.propagation);
  if (!propagator.ok()) {
    (void)(*provider)->Shutdown(base::Context::Background());
    return base::Errorf("new propagator format: %w", propagator.error());
  }
  // Globals are replaced after both parts exist, so a failed set-up leaves the earlier provider
  // and propagator in place.
  InitGlobalTracerProvider(*provider, *propagator);
  tracing::InitDefaultTracer(std::make_shared<tracing::contextualTracer>((*provider)->GetTracer(tracerName)));

  Log(LogLevel::Info, "Tracing enabled");
  Log(LogLevel::Debug, "Tracing configuration",
      {{"propagation", cfg.propagation},
       {"samplerType", cfg.samplerType},
       {"samplerParam", cfg.samplerParam},
       {"samplerRemoteURL", cfg.samplerRemoteURL},
       {"samplerRemoteServiceName", cfg.samplerRemoteServiceName}});
  return {};
}

void CloseTracing() {
  // The cast filters out providers that lack Shutdown. The no-op provider passes it too, so the
  // closing message appears even with tracing disabled.
  auto provider = std::dynamic_pointer_cast<TracerProvider>(tracing::GetTracerProvider());
  if (!provider) return;
  Log(LogLevel::Debug, "Closing tracing");
  auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(5));
  base::Error err = provider->Shutdown(ctx);
  cancel();
  if (err) Log(LogLevel::Error, "error while shutting down tracer", {{"error", err.Message()}});
}

}  // namespace tracerprovider
