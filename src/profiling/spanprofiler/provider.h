// Wraps a tracer provider so that spans label the profiler samples taken
// while they are open (span name, span id, trace id), and so that the span
// that owns the labels carries the matching "tindra.profile.id" attribute.
#pragma once

#include "backend/tracing/tracer.h"
#include "profiling/spanprofiler/labels.h"

namespace spanprofiler {

// 0 off, 1 the root span of the context, 2 every span.
enum class Scope { Off = 0, RootSpan = 1, AllSpans = 2 };

struct Options {
  Scope spanNameScope = Scope::RootSpan;
  Scope spanIdScope = Scope::RootSpan;
};

class Provider final : public tracing::TracerProvider {
 public:
  explicit Provider(tracing::TracerProviderPtr inner, Options opts = {}) : inner_(std::move(inner)), opts_(opts) {}
  tracing::TracerPtr GetTracer(std::string_view name, std::string_view version = {}) override;
  const tracing::TracerProviderPtr& Inner() const { return inner_; }

 private:
  tracing::TracerProviderPtr inner_;
  Options opts_;
};

class profileTracer final : public tracing::Tracer {
 public:
  profileTracer(tracing::TracerPtr inner, Options opts) : inner_(std::move(inner)), opts_(opts) {}
  tracing::SpanStart Start(const base::Context& parent, std::string_view name,
                           const tracing::StartOptions& opts = {}) override;

 private:
  tracing::TracerPtr inner_;
  Options opts_;
};

// A span together with the context current when it started: End restores
// that context's profiler labels on the ending thread.
class spanWrapper final : public tracing::Span {
 public:
  spanWrapper(tracing::SpanPtr span, base::Context started) : span_(std::move(span)), started_(std::move(started)) {}
  const tracing::SpanContext& GetSpanContext() const override { return span_->GetSpanContext(); }
  bool IsRecording() const override { return span_->IsRecording(); }
  void SetAttribute(tracing::KeyValue kv) override { span_->SetAttribute(std::move(kv)); }
  void SetAttributes(tracing::Attributes a) override { span_->SetAttributes(std::move(a)); }
  void AddEvent(std::string_view name, tracing::Attributes a) override { span_->AddEvent(name, std::move(a)); }
  void AddLink(const tracing::SpanContext& sc, tracing::Attributes a) override { span_->AddLink(sc, std::move(a)); }
  void SetStatus(tracing::StatusCode c, std::string_view d) override { span_->SetStatus(c, d); }
  void RecordError(const base::Error& e, tracing::Attributes a) override { span_->RecordError(e, std::move(a)); }
  void SetName(std::string_view n) override { span_->SetName(n); }
  void End() override;
  std::shared_ptr<tracing::TracerProvider> GetTracerProvider() const override { return span_->GetTracerProvider(); }
  const tracing::SpanPtr& Wrapped() const { return span_; }

 private:
  tracing::SpanPtr span_;
  base::Context started_;
};

}  // namespace spanprofiler
