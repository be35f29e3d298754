// The span interface shared by recording spans, non-recording spans and
// wrappers, plus the non-recording span that only carries a span context.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "backend/tracing/attributes.h"
#include "backend/tracing/span_context.h"
#include "base/error.h"

namespace tracing {

enum class SpanKind { Unspecified = 0, Internal = 1, Server = 2, Client = 3, Producer = 4, Consumer = 5 };
enum class StatusCode { Unset = 0, Ok = 1, Error = 2 };

class TracerProvider;

class Span {
 public:
  virtual ~Span() = default;
  virtual const SpanContext& GetSpanContext() const = 0;
  // False for spans whose data is thrown away: callers may skip building
  // attributes for them.
  virtual bool IsRecording() const = 0;
  virtual void SetAttribute(KeyValue kv) = 0;
  virtual void SetAttributes(Attributes attrs) {
    for (auto& kv : attrs) SetAttribute(std::move(kv));
  }
  virtual void AddEvent(std::string_view name, Attributes attrs = {}) = 0;
  virtual void AddLink(const SpanContext& linked, Attributes attrs = {}) = 0;
  // An error status keeps its description; Ok overrides everything; Unset
  // never replaces a status already set.
  virtual void SetStatus(StatusCode code, std::string_view description = {}) = 0;
  // Adds an "exception" event carrying the error text.
  virtual void RecordError(const base::Error& err, Attributes attrs = {}) = 0;
  virtual void SetName(std::string_view name) = 0;
  // Ends the span; later calls do nothing.
  virtual void End() = 0;
  // The provider that made this span, or nullptr for spans made without one.
  virtual std::shared_ptr<TracerProvider> GetTracerProvider() const { return nullptr; }
};

using SpanPtr = std::shared_ptr<Span>;

// Carries a span context and records nothing: what a disabled provider
// hands out, and what an extracted remote parent looks like.
class NonRecordingSpan final : public Span {
 public:
  explicit NonRecordingSpan(SpanContext sc) : sc_(std::move(sc)) {}
  const SpanContext& GetSpanContext() const override { return sc_; }
  bool IsRecording() const override { return false; }
  void SetAttribute(KeyValue) override {}
  void SetAttributes(Attributes) override {}
  void AddEvent(std::string_view, Attributes) override {}
  void AddLink(const SpanContext&, Attributes) override {}
  void SetStatus(StatusCode, std::string_view) override {}
  void RecordError(const base::Error&, Attributes) override {}
  void SetName(std::string_view) override {}
  void End() override {}

 private:
  SpanContext sc_;
};

}  // namespace tracing
