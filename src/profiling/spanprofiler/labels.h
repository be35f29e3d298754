// Profiler sample labels: a small sorted key/value set attached to the
// current thread (samples taken on it carry the set) and carried in the
// call's context so that nested work can extend and later restore it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"

namespace spanprofiler {

struct Label {
  std::string key;
  std::string value;
  bool operator==(const Label&) const = default;
};
using LabelSet = std::vector<Label>;  // sorted by key, keys unique
using LabelSetPtr = std::shared_ptr<const LabelSet>;

// The labels of the calling thread (nullptr when none).
LabelSetPtr ThreadLabels();
void SetThreadLabels(LabelSetPtr labels);

// base with add merged in (a key of add replaces the same key of base).
LabelSetPtr MergeLabels(const LabelSetPtr& base, LabelSet add);

LabelSetPtr LabelsFromContext(const base::Context& ctx);
base::Context ContextWithLabels(const base::Context& ctx, LabelSetPtr labels);

}  // namespace spanprofiler
