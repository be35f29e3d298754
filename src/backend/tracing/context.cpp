/*
 * Stores the current span and the baggage in a call's context under two separate keys. Storing
 * returns a context and leaves the given one as it is. Readers treat a missing span and a stored
 * null pointer alike, except FindSpan, which returns the raw slot.
 */
#include "backend/tracing/context.h"

namespace tracing {
namespace {

const base::ContextKey<SpanPtr> kSpanKey{"tracing.span"};
const base::ContextKey<Baggage> kBaggageKey{"tracing.baggage"};

const SpanPtr& invalidSpan() {
  // One shared instance serves every lookup without a span, so such lookups allocate nothing after
  // the first.
  static const SpanPtr span = std::make_shared<NonRecordingSpan>(SpanContext{});
  return span;
}

}  // namespace

const SpanPtr* FindSpan(const base::Context& ctx) { return ctx.Value(kSpanKey); }

SpanPtr SpanFromContext(const base::Context& ctx) {
  const SpanPtr* s = ctx.Value(kSpanKey);
  return s && *s ? *s : invalidSpan();
}

SpanContext SpanContextFromContext(const base::Context& ctx) {
  const SpanPtr* s = ctx.Value(kSpanKey);
  return s && *s ? (*s)->GetSpanContext() : SpanContext{};
}

base::Context ContextWithSpan(const base::Context& ctx, SpanPtr span) {
  const SpanPtr* cur = ctx.Value(kSpanKey);
  // Compares pointers, not contents, and saves adding a context layer for the same span.
  if (cur && *cur == span) return ctx;
  return ctx.WithValue(kSpanKey, std::move(span));
}

base::Context ContextWithRemoteSpanContext(const base::Context& ctx, SpanContext sc) {
  // Marks the parent as coming from another process, whatever the caller had set.
  sc.remote = true;
  return ctx.WithValue(kSpanKey, SpanPtr(std::make_shared<NonRecordingSpan>(std::move(sc))));
}

std::string TraceIdFromContext(const base::Context& ctx) {
  const SpanPtr* s = ctx.Value(kSpanKey);
  if (!s || !*s) return {};
  const TraceId& id = (*s)->GetSpanContext().traceId;
  return id.IsValid() ? id.Hex() : std::string();
}

const Baggage* BaggageFromContext(const base::Context& ctx) { return ctx.Value(kBaggageKey); }

base::Context ContextWithBaggage(const base::Context& ctx, Baggage baggage) {
  return ctx.WithValue(kBaggageKey, std::move(baggage));
}

}  // namespace tracing
