/*
 * Starts spans, collects their data and passes finished sampled spans to the processor. A tracer's
 * Start picks the ids, asks the provider's sampler and returns either a non-recording span or one
 * that owns its data. End moves that data out, and the null pointer left behind turns later
 * changes into no-ops. Tracers and recording spans share ownership of the provider, so it outlives
 * them.
 */
#include "backend/tracing/sdk.h"

#include "backend/tracing/context.h"

namespace tracing {

// Uses the wall clock, the same clock as StartOptions::startTime, so given and measured times are
// comparable.
int64_t NowUnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// A span whose data is kept until End hands it to the processor (when
// sampled). Guarded by its own lock: a span may be touched from several
// threads of one call.
class recordingSpan final : public Span {
 public:
  // sc_ is copied out of data_, which relies on data_ being declared before it. The copy lets
  // GetSpanContext return a reference without locking, valid even after End has given the data
  // away.
  recordingSpan(std::shared_ptr<SdkTracerProvider> provider, std::shared_ptr<SpanProcessor> processor,
                SpanDataPtr data)
      : provider_(std::move(provider)), processor_(std::move(processor)), data_(std::move(data)),
        sc_(data_->spanContext) {}

  // Ends a span that its owners let go without calling End; after an explicit End this does
  // nothing.
  ~recordingSpan() override { End(); }

  const SpanContext& GetSpanContext() const override { return sc_; }
  // Reads the flag without mu_, so the answer is only a hint: another thread may end the span
  // right after. The setters therefore check data_ again under the lock.
  bool IsRecording() const override { return !ended_.load(std::memory_order_relaxed); }

  void SetAttribute(KeyValue kv) override {
    std::lock_guard<std::mutex> g(mu_);
    if (!data_) return;
    setLocked(std::move(kv));
  }
  void SetAttributes(Attributes attrs) override {
    std::lock_guard<std::mutex> g(mu_);
    if (!data_) return;
    for (auto& kv : attrs) setLocked(std::move(kv));
  }
  void AddEvent(std::string_view name, Attributes attrs) override {
    std::lock_guard<std::mutex> g(mu_);
    if (!data_) return;
    // At the limit the earliest events are kept and the new one is only counted.
    if (data_->events.size() >= kMaxEventsPerSpan) {
      ++data_->droppedEvents;
      return;
    }
    data_->events.push_back(Event{std::string(name), NowUnixNano(), std::move(attrs)});
  }
  void AddLink(const SpanContext& linked, Attributes attrs) override {
    std::lock_guard<std::mutex> g(mu_);
    // A link with an invalid context is ignored and not counted as dropped.
    if (!data_ || !linked.IsValid()) return;
    if (data_->links.size() >= kMaxLinksPerSpan) {
      ++data_->droppedLinks;
      return;
    }
    data_->links.push_back(Link{linked, std::move(attrs)});
  }
  void SetStatus(StatusCode code, std::string_view description) override {
    std::lock_guard<std::mutex> g(mu_);
    // Ok is final, while an Error can still be replaced by a later Error or by Ok.
    if (!data_ || data_->statusCode == StatusCode::Ok) return;
    if (code == StatusCode::Unset) return;
    data_->statusCode = code;
    data_->statusMessage = code == StatusCode::Error ? std::string(description) : std::string();
  }
  void RecordError(const base::Error& err, Attributes attrs) override {
    if (!err) return;
    // Both inserts go to the front, so the event lists type, message, then the caller's
    // attributes. mu_ is not held here because AddEvent takes it and the mutex is not recursive.
    attrs.insert(attrs.begin(), KeyValue("exception.message", err.Message()));
    attrs.insert(attrs.begin(), KeyValue("exception.type", "base::Error"));
    AddEvent("exception", std::move(attrs));
  }
  void SetName(std::string_view name) override {
    std::lock_guard<std::mutex> g(mu_);
    if (data_) data_->name = std::string(name);
  }
  void End() override {
    SpanDataPtr done;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!data_) return;
      ended_ = true;
      data_->endUnixNano = NowUnixNano();
      // Only one caller can take the data, so racing End calls deliver the span once. The lock is
      // released before OnEnd, which keeps processor code from running under mu_.
      done = std::move(data_);
    }
    // A RecordOnly span lacks the sampled flag, so its data is freed here instead of being
    // delivered.
    if (done->spanContext.IsSampled() && processor_) processor_->OnEnd(std::move(done));
  }
  std::shared_ptr<TracerProvider> GetTracerProvider() const override { return provider_; }

 private:
  // The caller holds mu_ and has checked data_. Keys stay unique: a known key is overwritten even
  // when the span is full, while a new key beyond 128 is only counted.
  void setLocked(KeyValue kv) {
    for (auto& a : data_->attributes)
      if (a.key == kv.key) {
        a.value = std::move(kv.value);
        return;
      }
    if (data_->attributes.size() >= kMaxAttributesPerSpan) {
      ++data_->droppedAttributes;
      return;
    }
    data_->attributes.push_back(std::move(kv));
  }

  std::shared_ptr<SdkTracerProvider> provider_;
  std::shared_ptr<SpanProcessor> processor_;
  std::mutex mu_;
  SpanDataPtr data_;  // null once ended
  const SpanContext sc_;
  std::atomic<bool> ended_{false};
};

}  // namespace

// Kept out of the unnamed namespace because the provider's friend declaration names
// tracing::sdkTracer; a class inside it would be a different type without access to the private
// members.
class sdkTracer final : public Tracer {
 public:
  sdkTracer(std::shared_ptr<SdkTracerProvider> provider, std::shared_ptr<const InstrumentationScope> scope)
      : provider_(std::move(provider)), scope_(std::move(scope)) {}

  SpanStart Start(const base::Context& parent, std::string_view name, const StartOptions& opts) override {
    SpanContext parentSc = opts.newRoot ? SpanContext{} : SpanContextFromContext(parent);
    SpanContext sc;
    sc.traceId = parentSc.IsValid() ? parentSc.traceId : TraceId::Random();
    sc.spanId = SpanId::Random();

    // params points at parentSc, sc and opts, so it is valid only during this call.
    SamplingParameters params{parentSc.IsValid() ? &parentSc : nullptr, sc.traceId, name, opts.kind,
                              opts.attributes};
    // After Shutdown the sampler is no longer asked: new spans are dropped but still pass on the
    // parent's trace state.
    SamplingResult result = provider_->shutDown_.load(std::memory_order_relaxed)
                                ? SamplingResult{SamplingDecision::Drop, {}, parentSc.traceState}
                                : provider_->sampler_->ShouldSample(params);
    sc.traceState = std::move(result.traceState);
    // The flags start at zero, so the parent's sampled bit is not inherited; only the decision
    // sets it.
    if (result.decision == SamplingDecision::RecordAndSample) sc.flags |= kFlagSampled;

    SpanPtr span;
    if (result.decision == SamplingDecision::Drop) {
      // A dropped span still gets its own valid ids, so its children stay in the same trace.
      span = std::make_shared<NonRecordingSpan>(std::move(sc));
    } else {
      auto data = std::make_unique<SpanData>();
      data->spanContext = sc;
      if (parentSc.IsValid()) data->parentSpanId = parentSc.spanId;
      data->name = std::string(name);
      data->kind = opts.kind;
      data->startUnixNano = opts.startTime ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 opts.startTime->time_since_epoch())
                                                 .count()
                                           : NowUnixNano();
      data->resource = provider_->resource_;
      data->scope = scope_;
      data->attributes.reserve(16);  // request spans carry about ten
      for (const auto& kv : opts.attributes) SetAttribute(data->attributes, kv);
      for (auto& kv : result.attributes) SetAttribute(data->attributes, std::move(kv));
      for (const auto& l : opts.links)
        if (l.spanContext.IsValid()) data->links.push_back(l);
      span = std::make_shared<recordingSpan>(provider_, provider_->processor_, std::move(data));
    }
    // Starting another span from the returned context makes this span its parent.
    return {ContextWithSpan(parent, span), span};
  }

 private:
  std::shared_ptr<SdkTracerProvider> provider_;
  std::shared_ptr<const InstrumentationScope> scope_;
};

// Without a sampler, root spans are all sampled and children follow their parent's decision. A
// null processor is allowed: finished spans are then discarded.
SdkTracerProvider::SdkTracerProvider(SamplerPtr sampler, std::shared_ptr<SpanProcessor> processor,
                                     Resource resource)
    : sampler_(sampler ? std::move(sampler) : ParentBased(AlwaysSample())),
      processor_(std::move(processor)),
      resource_(std::make_shared<const Resource>(std::move(resource))) {}

TracerPtr SdkTracerProvider::GetTracer(std::string_view name, std::string_view version) {
  auto scope = std::make_shared<const InstrumentationScope>(
      InstrumentationScope{std::string(name), std::string(version)});
  // shared_from_this needs a provider already owned by a shared_ptr; otherwise it throws
  // std::bad_weak_ptr.
  return std::make_shared<sdkTracer>(shared_from_this(), std::move(scope));
}

base::Error SdkTracerProvider::ForceFlush(const base::Context& ctx) {
  return processor_ ? processor_->ForceFlush(ctx) : base::Error();
}

base::Error SdkTracerProvider::Shutdown(const base::Context& ctx) {
  // The exchange lets only the first caller stop the processor; later calls return success at
  // once. The flag is set first, so spans started during the flush are already dropped.
  if (shutDown_.exchange(true)) return {};
  return processor_ ? processor_->Shutdown(ctx) : base::Error();
}

}  // namespace tracing
