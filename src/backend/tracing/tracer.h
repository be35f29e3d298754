// Tracers start spans; providers hand out tracers. The no-op provider's
// spans keep the parent's span context so a trace that arrives from the
// host continues through the request even with tracing disabled.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/tracing/span.h"
#include "base/context.h"

namespace tracing {

struct Link {
  SpanContext spanContext;
  Attributes attributes;
};

struct StartOptions {
  SpanKind kind = SpanKind::Internal;
  Attributes attributes;
  std::vector<Link> links;
  std::optional<std::chrono::system_clock::time_point> startTime;
  bool newRoot = false;  // ignore the parent in the context
};

struct SpanStart {
  base::Context ctx;  // the parent context with the new span stored in it
  SpanPtr span;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual SpanStart Start(const base::Context& parent, std::string_view name,
                          const StartOptions& opts = {}) = 0;
};

using TracerPtr = std::shared_ptr<Tracer>;

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  virtual TracerPtr GetTracer(std::string_view name, std::string_view version = {}) = 0;
};

using TracerProviderPtr = std::shared_ptr<TracerProvider>;

// Hands out non-recording spans that carry the parent's span context.
class NoopTracer final : public Tracer {
 public:
  SpanStart Start(const base::Context& parent, std::string_view name,
                  const StartOptions& opts = {}) override;
};

class NoopTracerProvider final : public TracerProvider {
 public:
  TracerPtr GetTracer(std::string_view name, std::string_view version = {}) override;
};

}  // namespace tracing
