// The current span and the baggage of a call, kept in its base::Context.
#pragma once

#include <string>
#include <vector>

#include "backend/tracing/span.h"
#include "base/context.h"

namespace tracing {

// The span stored in ctx, or a shared non-recording span with an invalid
// span context when there is none (never nullptr).
SpanPtr SpanFromContext(const base::Context& ctx);
// The span stored in ctx or nullptr.
const SpanPtr* FindSpan(const base::Context& ctx);
// The span context of the current span (invalid when there is none).
SpanContext SpanContextFromContext(const base::Context& ctx);
// ctx itself when span already is its current span.
base::Context ContextWithSpan(const base::Context& ctx, SpanPtr span);
// Stores a non-recording span carrying sc (used for extracted parents).
base::Context ContextWithRemoteSpanContext(const base::Context& ctx, SpanContext sc);
// 32 lower-case hex digits of the current trace id, or empty when the
// context carries no valid trace id.
std::string TraceIdFromContext(const base::Context& ctx);

struct BaggageMember {
  std::string key;
  std::string value;       // decoded
  std::string properties;  // raw text after the first ';', without it
};
using Baggage = std::vector<BaggageMember>;

const Baggage* BaggageFromContext(const base::Context& ctx);
base::Context ContextWithBaggage(const base::Context& ctx, Baggage baggage);

}  // namespace tracing
