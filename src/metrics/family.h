// Shared machinery of the metric families: the validated description of a
// family and the labelled-vector template that CounterVec, GaugeVec and
// HistogramVec build on.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/utf8.h"
#include "metrics/collector.h"
#include "metrics/names.h"
#include "metrics/series_map.h"

namespace metrics::internal {

// Name, help, type and labels of a family, checked once at construction.
// Invalid names are programming errors and throw std::invalid_argument.
class FamilyDesc {
 public:
  FamilyDesc(const Opts& opts, std::vector<std::string> labelNames, MetricType type);

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  MetricType type() const { return type_; }
  const std::vector<std::string>& labelNames() const { return labelNames_; }

  // The series' label pairs sorted by name: constant labels merged with
  // the variable ones, whose values are given in declaration order.
  std::vector<LabelPair> MakeLabels(std::span<const std::string> values) const;
  MetricFamily EmptyFamily() const { return MetricFamily{name_, help_, type_, {}}; }
  // Orders two series' values (declaration order) as their sorted label
  // pairs compare.
  bool ValuesLess(const std::vector<std::string>& a, const std::vector<std::string>& b) const {
    for (long k : order_) {
      if (k < 0) continue;  // constant labels are equal
      int c = a[k].compare(b[k]);
      if (c != 0) return c < 0;
    }
    return false;
  }

  // The error for a wrong number of label values.
  base::Error CardinalityError(size_t got) const;

 private:
  std::string name_;
  std::string help_;
  MetricType type_;
  std::vector<std::string> labelNames_;
  std::vector<LabelPair> constPairs_;
  // Emission order: index into labelNames_ when >= 0, else ~index into constPairs_.
  std::vector<long> order_;
};

// Label values in a fixed small buffer; invalid UTF-8 is replaced.
class LabelValues {
 public:
  explicit LabelValues(std::span<const std::string_view> values);
  std::span<const std::string_view> view() const { return {views_.data(), views_.size()}; }

 private:
  std::vector<std::string_view> views_;
  std::vector<std::string> fixed_;  // owns sanitized replacements
};

// A family of series keyed by label values. S is the series type.
template <class S>
class Vec : public Collector {
 public:
  std::vector<std::string> FamilyNames() const override { return {desc_.name()}; }
  const FamilyDesc& Desc() const { return desc_; }

  // The series for these label values (in the order the label names were
  // declared), created on first use. A wrong number of values throws
  // std::invalid_argument. The reference stays valid for the family's life.
  S& WithLabelValues(std::initializer_list<std::string_view> values) {
    return withValues(std::span<const std::string_view>(values.begin(), values.size()));
  }
  S& WithLabelValues(std::span<const std::string_view> values) { return withValues(values); }
  S& WithLabelValues(const std::vector<std::string>& values) {
    std::vector<std::string_view> views(values.begin(), values.end());
    return withValues(views);
  }
  // The series for these labels given by name; every label name must be
  // present exactly once.
  S& With(const Labels& labels) {
    auto r = GetMetricWith(labels);
    if (!r.ok()) throw std::invalid_argument(r.error().Message());
    return **r;
  }
  // As WithLabelValues/With, reporting a wrong label set as an error.
  base::Result<S*> GetMetricWithLabelValues(std::span<const std::string_view> values) {
    if (values.size() != desc_.labelNames().size()) return desc_.CardinalityError(values.size());
    return &lookup(values);
  }
  base::Result<S*> GetMetricWith(const Labels& labels) {
    if (labels.size() != desc_.labelNames().size()) return desc_.CardinalityError(labels.size());
    std::vector<std::string_view> values;
    values.reserve(labels.size());
    for (const auto& n : desc_.labelNames()) {
      auto it = labels.find(n);
      if (it == labels.end()) return base::Error::New("label name \"" + n + "\" missing in label map");
      values.push_back(it->second);
    }
    return &lookup(values);
  }

  size_t SeriesCount() const { return series_.Size(); }

  base::Error Collect(std::vector<MetricFamily>& out) const override {
    using Node = typename SeriesMap<S>::Node;
    std::vector<const Node*> nodes;
    series_.ForEach([&](const Node& n) { nodes.push_back(&n); });
    if (nodes.empty()) return {};
    // Emitted in label-value order already (cheaper here than sorting the
    // samples later): the order of the sorted label names decides.
    std::sort(nodes.begin(), nodes.end(), [this](const Node* a, const Node* b) { return desc_.ValuesLess(a->values, b->values); });
    MetricFamily fam = desc_.EmptyFamily();
    fam.samples.resize(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
      fam.samples[i].labels = desc_.MakeLabels(nodes[i]->values);
      fill(*nodes[i]->series, fam.samples[i]);
    }
    out.push_back(std::move(fam));
    return {};
  }

 protected:
  Vec(const Opts& opts, std::vector<std::string> labelNames, MetricType type)
      : desc_(opts, std::move(labelNames), type) {}

  virtual std::unique_ptr<S> makeSeries() const = 0;
  virtual void fill(const S& series, Sample& out) const = 0;

 private:
  S& withValues(std::span<const std::string_view> values) {
    if (values.size() != desc_.labelNames().size())
      throw std::invalid_argument(desc_.CardinalityError(values.size()).Message());
    return lookup(values);
  }

  S& lookup(std::span<const std::string_view> values) {
    // Stored values are valid UTF-8, so a hit needs no check of the input.
    if (S* s = series_.Find(HashLabelValues(values), values)) return *s;
    bool clean = true;
    for (std::string_view v : values) clean = clean && base::IsValidUTF8(v);
    if (clean) return series_.GetOrCreate(values, [this] { return makeSeries(); });
    LabelValues fixed(values);
    return series_.GetOrCreate(fixed.view(), [this] { return makeSeries(); });
  }

  FamilyDesc desc_;
  SeriesMap<S> series_;
};

// A family without variable labels whose single series always exists (it
// is exported with its zero value before the first update).
template <class S>
class Single : public Collector {
 public:
  std::vector<std::string> FamilyNames() const override { return {desc_.name()}; }
  base::Error Collect(std::vector<MetricFamily>& out) const override {
    MetricFamily fam = desc_.EmptyFamily();
    Sample s;
    s.labels = desc_.MakeLabels({});
    fill(s);
    fam.samples.push_back(std::move(s));
    out.push_back(std::move(fam));
    return {};
  }

 protected:
  Single(const Opts& opts, MetricType type) : desc_(opts, {}, type) {}
  virtual void fill(Sample& out) const = 0;
  FamilyDesc desc_;
};

}  // namespace metrics::internal
