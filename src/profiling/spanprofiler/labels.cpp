/*
 * Keeps profiler labels per thread and in contexts as shared immutable sets, so a change means
 * building a new set with MergeLabels and installing its pointer.
 */
#include "profiling/spanprofiler/labels.h"

#include <algorithm>

namespace spanprofiler {
namespace {

const base::ContextKey<LabelSetPtr> kLabelsKey{"profiling.labels"};

thread_local LabelSetPtr threadLabels;

}  // namespace

LabelSetPtr ThreadLabels() { return threadLabels; }
void SetThreadLabels(LabelSetPtr labels) { threadLabels = std::move(labels); }

LabelSetPtr MergeLabels(const LabelSetPtr& base, LabelSet add) {
  // Works on a copy because others may share base; a null base counts as empty, and the result is
  // never null.
  LabelSet out = base ? *base : LabelSet{};
  for (auto& l : add) {
    // The search keeps out sorted with unique keys whatever the order of add: b merged into a, c
    // goes in before c.
    auto it = std::lower_bound(out.begin(), out.end(), l.key, [](const Label& a, const std::string& k) { return a.key < k; });
    if (it != out.end() && it->key == l.key) it->value = std::move(l.value);
    else out.insert(it, std::move(l));
  }
  return std::make_shared<const LabelSet>(std::move(out));
}

LabelSetPtr LabelsFromContext(const base::Context& ctx) {
  const LabelSetPtr* p = ctx.Value(kLabelsKey);
  return p ? *p : nullptr;
}

base::Context ContextWithLabels(const base::Context& ctx, LabelSetPtr labels) {
  return ctx.WithValue(kLabelsKey, std::move(labels));
}

}  // namespace spanprofiler
