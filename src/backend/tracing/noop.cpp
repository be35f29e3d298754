#include "backend/tracing/attributes.h"
#include "backend/tracing/context.h"
#include "backend/tracing/tracer.h"

namespace tracing {

void SetAttribute(Attributes& attrs, KeyValue kv) {
  for (auto& a : attrs)
    if (a.key == kv.key) {
      a.value = std::move(kv.value);
      return;
    }
  attrs.push_back(std::move(kv));
}

SpanStart NoopTracer::Start(const base::Context& parent, std::string_view, const StartOptions& opts) {
  if (opts.newRoot) {
    auto span = std::make_shared<NonRecordingSpan>(SpanContext{});
    return {ContextWithSpan(parent, span), span};
  }
  // The parent's own non-recording span already carries the context to keep:
  // reuse it instead of allocating a copy.
  const SpanPtr* cur = FindSpan(parent);
  if (cur && *cur && !(*cur)->IsRecording()) return {parent, *cur};
  // No span at all: the shared invalid span is what the context already
  // answers, so nothing needs storing.
  if (!cur || !*cur) return {parent, SpanFromContext(parent)};
  SpanContext sc = cur && *cur ? (*cur)->GetSpanContext() : SpanContext{};
  SpanPtr span = std::make_shared<NonRecordingSpan>(std::move(sc));
  return {ContextWithSpan(parent, span), span};
}

TracerPtr NoopTracerProvider::GetTracer(std::string_view, std::string_view) {
  static const TracerPtr tracer = std::make_shared<NoopTracer>();
  return tracer;
}

}  // namespace tracing
