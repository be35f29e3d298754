// Sampling decisions for new spans: constant, trace-id ratio, parent based,
// and a rate limiter in credits per second.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "backend/tracing/span.h"

namespace tracing {

enum class SamplingDecision { Drop, RecordOnly, RecordAndSample };

struct SamplingResult {
  SamplingDecision decision = SamplingDecision::Drop;
  Attributes attributes;
  std::string traceState;
};

struct SamplingParameters {
  const SpanContext* parent = nullptr;  // nullptr or invalid: a root span
  const TraceId& traceId;
  std::string_view name;
  SpanKind kind = SpanKind::Internal;
  const Attributes& attributes;
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual SamplingResult ShouldSample(const SamplingParameters& p) = 0;
  virtual std::string Description() const = 0;
};

using SamplerPtr = std::shared_ptr<Sampler>;

// The parent's trace state (carried unchanged by every sampler here).
std::string ParentTraceState(const SamplingParameters& p);

SamplerPtr AlwaysSample();
SamplerPtr NeverSample();
// Samples a trace when the low 63 bits of its id's last 8 bytes fall below
// fraction * 2^63; fraction >= 1 samples all, <= 0 none.
SamplerPtr TraceIdRatioBased(double fraction);
// A sampled parent is always followed, an unsampled parent never; root
// spans ask root.
SamplerPtr ParentBased(SamplerPtr root);

// Credits refill at rps per second up to max(rps, 1); each sampled trace
// spends one credit.
class rateLimiter final : public Sampler {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit rateLimiter(double rps, Clock now = nullptr);

  SamplingResult ShouldSample(const SamplingParameters& p) override;
  std::string Description() const override { return description; }
  // One decision without parameters: true when a credit was spent.
  bool take();

 private:
  std::mutex lock;
  std::string description;
  double rps;
  double balance;
  double maxBalance;
  std::chrono::steady_clock::time_point lastTick;
  Clock now;
};

}  // namespace tracing
