// The recording tracer provider: samples new spans, records them and hands
// finished sampled spans to its processor.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "backend/tracing/sampler.h"
#include "backend/tracing/span_data.h"
#include "backend/tracing/tracer.h"

namespace tracing {

// Limits per span; beyond them data is counted as dropped.
inline constexpr size_t kMaxAttributesPerSpan = 128;
inline constexpr size_t kMaxEventsPerSpan = 128;
inline constexpr size_t kMaxLinksPerSpan = 128;

class SdkTracerProvider final : public TracerProvider,
                                public std::enable_shared_from_this<SdkTracerProvider> {
 public:
  SdkTracerProvider(SamplerPtr sampler, std::shared_ptr<SpanProcessor> processor, Resource resource);

  TracerPtr GetTracer(std::string_view name, std::string_view version = {}) override;
  base::Error ForceFlush(const base::Context& ctx);
  // Flushes and stops the processor; spans started later are not recording.
  base::Error Shutdown(const base::Context& ctx);

  const Sampler& GetSampler() const { return *sampler_; }

 private:
  friend class sdkTracer;
  SamplerPtr sampler_;
  std::shared_ptr<SpanProcessor> processor_;
  std::shared_ptr<const Resource> resource_;
  std::atomic<bool> shutDown_{false};
};

int64_t NowUnixNano();

}  // namespace tracing
