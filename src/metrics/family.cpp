/*
 * Checks a metric family's names and labels once and prepares how its series are labelled. The
 * FamilyDesc constructor throws on bad names, then fixes the merged label order in order_, which
 * MakeLabels walks for each series and ValuesLess for comparing two. LabelValues works apart from
 * that, giving views of label values in which invalid UTF-8 has been replaced.
 */
#include "metrics/family.h"

#include <algorithm>
#include <stdexcept>

#include "base/format.h"

namespace metrics::internal {
namespace {

[[noreturn]] void invalid(const std::string& what) { throw std::invalid_argument(what); }

}  // namespace

FamilyDesc::FamilyDesc(const Opts& opts, std::vector<std::string> labelNames, MetricType type)
    : name_(BuildFQName(opts.ns, opts.subsystem, opts.name)),
      help_(opts.help),
      type_(type),
      labelNames_(std::move(labelNames)) {
  if (!IsValidMetricName(name_)) invalid(base::Sprintf("%q is not a valid metric name", name_));
  std::vector<std::string> all;
  for (const auto& n : labelNames_) {
    if (!IsValidLabelName(n)) invalid(base::Sprintf("%q is not a valid label name for metric %q", n, name_));
    all.push_back(n);
  }
  for (const auto& [n, v] : opts.constLabels) {
    if (!IsValidLabelName(n)) invalid(base::Sprintf("%q is not a valid label name for metric %q", n, name_));
    // Unlike a bad label name, a bad constant value is repaired rather than refused.
    constPairs_.push_back({n, base::IsValidUTF8(v) ? v : SanitizeLabelValue(v)});
    all.push_back(n);
  }
  // all holds variable and constant names alike, so "le" is refused in either role.
  if (type == MetricType::Histogram &&
      std::find(all.begin(), all.end(), "le") != all.end())
    invalid(base::Sprintf("\"le\" is not allowed as label name in histogram %q", name_));
  // adjacent_find sees only neighbours, so equal names must be sorted together first; this also
  // catches a name that is both variable and constant.
  std::sort(all.begin(), all.end());
  if (std::adjacent_find(all.begin(), all.end()) != all.end())
    invalid(base::Sprintf("duplicate label names in metric %q", name_));

  // Merge variable and constant labels in name order once, so each series
  // only copies values into place.
  for (size_t i = 0; i < labelNames_.size(); ++i) order_.push_back(static_cast<long>(i));
  // ~ maps 0, 1, 2 to -1, -2, -3, so the sign alone tells the two lists apart; plain negation
  // would confuse constant 0 with variable 0.
  for (size_t i = 0; i < constPairs_.size(); ++i) order_.push_back(~static_cast<long>(i));
  std::sort(order_.begin(), order_.end(), [this](long a, long b) {
    const std::string& na = a >= 0 ? labelNames_[a] : constPairs_[~a].name;
    const std::string& nb = b >= 0 ? labelNames_[b] : constPairs_[~b].name;
    return na < nb;
  });
}

// values is indexed by declaration position, so it must hold an entry for each variable label.
std::vector<LabelPair> FamilyDesc::MakeLabels(std::span<const std::string> values) const {
  std::vector<LabelPair> out;
  out.reserve(order_.size());
  for (long k : order_) {
    if (k >= 0)
      out.push_back({labelNames_[k], values[k]});
    else
      out.push_back(constPairs_[~k]);
  }
  return out;
}

base::Error FamilyDesc::CardinalityError(size_t got) const {
  return base::Errorf("inconsistent label cardinality: expected %d label values but got %d for metric %q",
                      labelNames_.size(), got, name_);
}

// Valid values are viewed in place, so the caller's strings must outlive this object.
LabelValues::LabelValues(std::span<const std::string_view> values) {
  fixed_.reserve(values.size());  // no reallocation: views_ point into fixed_
  for (std::string_view v : values) {
    if (base::IsValidUTF8(v)) {
      views_.push_back(v);
    } else {
      fixed_.push_back(SanitizeLabelValue(v));
      views_.push_back(fixed_.back());
    }
  }
}

}  // namespace metrics::internal
