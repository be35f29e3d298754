/*
 * Starts spans through the inner tracer and puts their name and ids on the current thread as
 * profiler labels. Start merges the new labels with those of the parent context, installs the
 * result on the thread and in the returned context, and wraps the span; the wrapper's End puts the
 * parent's labels back.
 */
#include "profiling/spanprofiler/provider.h"

#include "backend/tracing/context.h"

namespace spanprofiler {
namespace {

// The span that owns the labels of a call: the first labelled span started
// in it.
struct rootSpan {
  std::string id;
  std::string name;
};
const base::ContextKey<rootSpan> kRootKey{"profiling.rootSpan"};

}  // namespace

tracing::TracerPtr Provider::GetTracer(std::string_view name, std::string_view version) {
  return std::make_shared<profileTracer>(inner_->GetTracer(name, version), opts_);
}

tracing::SpanStart profileTracer::Start(const base::Context& parent, std::string_view name,
                                        const tracing::StartOptions& opts) {
  tracing::SpanStart s = inner_->Start(parent, name, opts);
  const tracing::SpanContext& sc = s.span->GetSpanContext();
  bool sampled = sc.IsSampled();
  bool wantId = opts_.spanIdScope != Scope::Off && sampled;
  bool wantName = opts_.spanNameScope != Scope::Off && !name.empty();
  // With nothing to label, the inner span goes back unwrapped, so its End leaves the thread's
  // labels alone.
  if (!wantId && !wantName && !sampled) return s;

  std::string id = sc.spanId.Hex();
  base::Context ctx = s.ctx;
  const rootSpan* root = ctx.Value(kRootKey);
  bool isRoot = false;
  if (!root) {
    ctx = ctx.WithValue(kRootKey, rootSpan{id, std::string(name)});
    // Read back so that root points at the copy stored in the new context.
    root = ctx.Value(kRootKey);
    isRoot = true;
  }
  if ((opts_.spanIdScope == Scope::RootSpan && isRoot) || opts_.spanIdScope == Scope::AllSpans)
    s.span->SetAttribute(tracing::KeyValue("tindra.profile.id", id));

  LabelSet add;
  // For a labelled root a with child b, the child's label is a under RootSpan and b under
  // AllSpans.
  if (wantName)
    add.push_back({"span_name", opts_.spanNameScope == Scope::RootSpan ? root->name : std::string(name)});
  if (wantId) add.push_back({"span_id", opts_.spanIdScope == Scope::RootSpan ? root->id : id});
  // Added at the root; descendants inherit it through the merge with the parent's labels.
  if (sampled && isRoot) add.push_back({"trace_id", sc.traceId.Hex()});
  LabelSetPtr labels = MergeLabels(LabelsFromContext(parent), std::move(add));
  SetThreadLabels(labels);
  ctx = ContextWithLabels(ctx, std::move(labels));

  auto wrapper = std::make_shared<spanWrapper>(s.span, parent);
  return {tracing::ContextWithSpan(ctx, wrapper), wrapper};
}

void spanWrapper::End() {
  span_->End();
  SetThreadLabels(LabelsFromContext(started_));
}

}  // namespace spanprofiler
