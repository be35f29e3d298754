/*
 * Checks the decisions of the ratio, parent-based and rate-limiting samplers, and the choice of a
 * sampler from a type name and a parameter. The decision tests pass hand-made trace ids through
 * ShouldSample and reduce the answer to a bool. Time for the rate limiter comes from a clock that
 * moves only when a test advances it, so nothing sleeps.
 */
#include "backend/tracing/sampler.h"

#include <gtest/gtest.h>

#include "internal/tracerprovider/tracerprovider.h"

namespace tracing {
namespace {

// A null parent stands for a root span.
bool sampled(Sampler& s, const TraceId& id, const SpanContext* parent = nullptr) {
  Attributes none;
  return s.ShouldSample({parent, id, "op", SpanKind::Internal, none}).decision == SamplingDecision::RecordAndSample;
}

// Writes low big-endian into bytes 8 to 15, so idWithLow(5) ends in a byte of 5.
TraceId idWithLow(uint64_t low) {
  TraceId t;
  // Keeps the id from being all zero, which is not a valid trace id, even when low is 0.
  t.bytes[0] = 1;
  for (int i = 0; i < 8; ++i) t.bytes[15 - i] = static_cast<uint8_t>(low >> (8 * i));
  return t;
}

TEST(Sampler, RatioUsesLowBitsOfTraceId) {
  auto half = TraceIdRatioBased(0.5);
  EXPECT_EQ(half->Description(), "TraceIDRatioBased{0.5}");
  EXPECT_TRUE(sampled(*half, idWithLow(0)));
  EXPECT_TRUE(sampled(*half, idWithLow(0x7fffffffffffffffULL)));  // >>1 is below 2^62
  // Shifted right by one this is exactly 2^62, the bound for 0.5, so the comparison has to be a
  // strict less-than.
  EXPECT_FALSE(sampled(*half, idWithLow(0x8000000000000000ULL)));
  EXPECT_FALSE(sampled(*TraceIdRatioBased(0), idWithLow(0)));
  EXPECT_TRUE(sampled(*TraceIdRatioBased(2), idWithLow(~0ULL)));
}

TEST(Sampler, ParentBasedFollowsParent) {
  // The root sampler refuses everything, so a sampled result below can only come from the parent's
  // flag.
  auto s = ParentBased(NeverSample());
  SpanContext parent;
  parent.traceId = idWithLow(5);
  parent.spanId.bytes[7] = 1;
  parent.traceState = "a=b";
  parent.flags = kFlagSampled;
  EXPECT_TRUE(sampled(*s, parent.traceId, &parent));
  Attributes none;
  EXPECT_EQ(s->ShouldSample({&parent, parent.traceId, "x", SpanKind::Server, none}).traceState, "a=b");
  // Now the reverse: the root sampler would accept, but the unsampled parent decides.
  parent.flags = 0;
  EXPECT_FALSE(sampled(*ParentBased(AlwaysSample()), parent.traceId, &parent));
  EXPECT_FALSE(sampled(*s, parent.traceId));  // root: asks the root sampler
  EXPECT_TRUE(sampled(*ParentBased(AlwaysSample()), parent.traceId));
}

struct fakeClock {
  std::chrono::steady_clock::time_point t{std::chrono::seconds(1000)};
  rateLimiter::Clock fn() {
    // The function reads t through this, so the clock must outlive the limiter; the tests declare
    // it first.
    return [this] { return t; };
  }
};

TEST(RateLimiter, TwoPerSecond) {
  fakeClock clock;
  rateLimiter r(2, clock.fn());
  EXPECT_EQ(r.Description(), "RateLimitingSampler{2}");
  TraceId id = idWithLow(1);
  EXPECT_TRUE(sampled(r, id));
  EXPECT_TRUE(sampled(r, id));
  EXPECT_FALSE(sampled(r, id));
  // One second at 2 per second earns two credits, enough for two more spans but not a third.
  clock.t += std::chrono::seconds(1);
  EXPECT_TRUE(sampled(r, id));
  EXPECT_TRUE(sampled(r, id));
  EXPECT_FALSE(sampled(r, id));
}

TEST(RateLimiter, SlowRateStartsWithOneCredit) {
  fakeClock clock;
  rateLimiter r(0.2, clock.fn());
  EXPECT_EQ(r.Description(), "RateLimitingSampler{0.2}");
  EXPECT_TRUE(sampled(r, idWithLow(1)));
  EXPECT_FALSE(sampled(r, idWithLow(1)));
  clock.t += std::chrono::seconds(4);  // 0.8 credits: not yet
  EXPECT_FALSE(sampled(r, idWithLow(1)));
  // The refusal at 4 seconds must not cost the 0.8 credits already earned: with this second, 5 x
  // 0.2 makes one whole credit.
  clock.t += std::chrono::seconds(1);
  EXPECT_TRUE(sampled(r, idWithLow(1)));
}

TEST(NewSampler, TypesAndErrors) {
  // An empty type with 1 gives the same sampler as "const". For "const", 5 counts as on and -1 as
  // off, while a fraction such as 0.5 is refused.
  struct Case {
    std::string type;
    double param;
    std::string description;  // or the error text
    bool ok;
  } cases[] = {
      {"", 1, "AlwaysOnSampler", true},
      {"const", 5, "AlwaysOnSampler", true},
      {"const", 0, "AlwaysOffSampler", true},
      {"const", -1, "AlwaysOffSampler", true},
      {"const", 0.5, "invalid Param for const SamplerType - must be 0 or 1: 0.500000", false},
      {"probabilistic", 0.25, "TraceIDRatioBased{0.25}", true},
      {"rateLimiting", 3, "RateLimitingSampler{3}", true},
      {"zipkin", 1, "invalid SamplerType type: zipkin", false},
  };
  for (const auto& c : cases) {
    auto s = tracerprovider::NewSampler(c.type, c.param, "", "");
    ASSERT_EQ(s.ok(), c.ok) << c.type;
    EXPECT_EQ(c.ok ? (*s)->Description() : s.error().Message(), c.description);
  }
}

}  // namespace
}  // namespace tracing
