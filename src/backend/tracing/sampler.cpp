/*
 * Decides for each new span whether it is dropped or recorded and sampled. The constant, ratio and
 * parent-based samplers hold no changing state and need no lock, while the rate limiter guards its
 * credits with a mutex. The parent-based sampler consults its root sampler only when there is no
 * valid parent. Results built here carry the parent's trace state and no extra attributes.
 */
#include "backend/tracing/sampler.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"

namespace tracing {
namespace {

class constSampler final : public Sampler {
 public:
  explicit constSampler(bool on) : on_(on) {}
  SamplingResult ShouldSample(const SamplingParameters& p) override {
    return {on_ ? SamplingDecision::RecordAndSample : SamplingDecision::Drop, {}, ParentTraceState(p)};
  }
  std::string Description() const override { return on_ ? "AlwaysOnSampler" : "AlwaysOffSampler"; }

 private:
  bool on_;
};

class ratioSampler final : public Sampler {
 public:
  // Scales the fraction to 2^63, so 0.25 gives a bound of 2^61. The factory passes only values in
  // [0, 1), which keeps the cast in range.
  explicit ratioSampler(double fraction)
      : bound_(static_cast<uint64_t>(fraction * 9223372036854775808.0)),
        description_("TraceIDRatioBased{" + base::FormatFloat(fraction) + "}") {}
  SamplingResult ShouldSample(const SamplingParameters& p) override {
    uint64_t x = 0;
    // Bytes 8 to 15 are read big-endian and the lowest bit is then dropped, leaving 63 bits. At a
    // fraction of 0.5 the bound is 2^62, so ids whose byte 8 is below 0x80 are sampled.
    for (int i = 8; i < 16; ++i) x = x << 8 | p.traceId.bytes[i];
    bool on = (x >> 1) < bound_;
    return {on ? SamplingDecision::RecordAndSample : SamplingDecision::Drop, {}, ParentTraceState(p)};
  }
  std::string Description() const override { return description_; }

 private:
  uint64_t bound_;
  std::string description_;
};

class parentBased final : public Sampler {
 public:
  explicit parentBased(SamplerPtr root) : root_(std::move(root)) {}
  SamplingResult ShouldSample(const SamplingParameters& p) override {
    if (!p.parent || !p.parent->IsValid()) return root_->ShouldSample(p);
    bool on = p.parent->IsSampled();
    return {on ? SamplingDecision::RecordAndSample : SamplingDecision::Drop, {}, ParentTraceState(p)};
  }
  std::string Description() const override {
    return "ParentBased{root:" + root_->Description() +
           ",remoteParentSampled:AlwaysOnSampler,remoteParentNotSampled:AlwaysOffSampler,"
           "localParentSampled:AlwaysOnSampler,localParentNotSampled:AlwaysOffSampler}";
  }

 private:
  SamplerPtr root_;
};

}  // namespace

std::string ParentTraceState(const SamplingParameters& p) {
  return p.parent && p.parent->IsValid() ? p.parent->traceState : std::string();
}

SamplerPtr AlwaysSample() {
  static const SamplerPtr s = std::make_shared<constSampler>(true);
  return s;
}

SamplerPtr NeverSample() {
  static const SamplerPtr s = std::make_shared<constSampler>(false);
  return s;
}

SamplerPtr TraceIdRatioBased(double fraction) {
  if (fraction >= 1) return AlwaysSample();
  // The negated test also catches NaN, which must not reach the integer cast.
  if (!(fraction > 0)) fraction = 0;
  return std::make_shared<ratioSampler>(fraction);
}

SamplerPtr ParentBased(SamplerPtr root) { return std::make_shared<parentBased>(std::move(root)); }

// The bucket starts full. Its size is at least 1 because a rate of 0.5 could otherwise never save
// up a whole credit.
rateLimiter::rateLimiter(double rate, Clock clock)
    : description("RateLimitingSampler{" + base::FormatFloat(rate) + "}"),
      rps(rate),
      balance(std::max(rate, 1.0)),
      maxBalance(std::max(rate, 1.0)),
      now(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {
  // Set in the body because now is declared after lastTick and so is constructed later.
  lastTick = now();
}

bool rateLimiter::take() {
  std::lock_guard<std::mutex> guard(lock);
  // While credits last the clock is not read; lastTick stays put, so that time is credited at the
  // next refill.
  if (balance >= 1) {
    balance -= 1;
    return true;
  }
  auto current = now();
  double elapsed = std::chrono::duration<double>(current - lastTick).count();
  balance = std::min(maxBalance, balance + elapsed * rps);
  // Advances on refusal too, since the time is already counted in balance: at rps 2, 0.25 s adds
  // 0.5 and is refused, and another 0.25 s reaches 1.
  lastTick = current;
  if (balance >= 1) {
    balance -= 1;
    return true;
  }
  return false;
}

SamplingResult rateLimiter::ShouldSample(const SamplingParameters& p) {
  bool on = take();
  return {on ? SamplingDecision::RecordAndSample : SamplingDecision::Drop, {}, ParentTraceState(p)};
}

}  // namespace tracing
