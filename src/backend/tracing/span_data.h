// What a finished recording span hands to processors and exporters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/tracing/span.h"
#include "backend/tracing/tracer.h"

namespace tracing {

struct Event {
  std::string name;
  int64_t timeUnixNano = 0;
  Attributes attributes;
};

struct Resource {
  Attributes attributes;
};

struct InstrumentationScope {
  std::string name;
  std::string version;
};

struct SpanData {
  SpanContext spanContext;
  SpanId parentSpanId;  // zero for a root span
  std::string name;
  SpanKind kind = SpanKind::Internal;
  int64_t startUnixNano = 0;
  int64_t endUnixNano = 0;
  Attributes attributes;
  std::vector<Event> events;
  std::vector<Link> links;
  StatusCode statusCode = StatusCode::Unset;
  std::string statusMessage;
  uint32_t droppedAttributes = 0;
  uint32_t droppedEvents = 0;
  uint32_t droppedLinks = 0;
  std::shared_ptr<const Resource> resource;
  std::shared_ptr<const InstrumentationScope> scope;
};

using SpanDataPtr = std::unique_ptr<SpanData>;

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends one batch; may take as long as its own time-out allows.
  virtual base::Error Export(std::vector<SpanDataPtr>& batch) = 0;
  virtual base::Error Shutdown() { return {}; }
};

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  // Called on the ending thread; must not block it.
  virtual void OnEnd(SpanDataPtr span) = 0;
  virtual base::Error ForceFlush(const base::Context& ctx) = 0;
  virtual base::Error Shutdown(const base::Context& ctx) = 0;
};

}  // namespace tracing
