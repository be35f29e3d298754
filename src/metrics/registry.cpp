/*
 * Keeps a list of collectors with the family names each declared, and turns their output into one
 * sorted list of families without repeated names. Register checks a collector's names and stores
 * them next to it under the exclusive lock. Gather copies that list under the shared lock, runs
 * the collectors unlocked, and holds what they emit against the stored names. DefaultRegistry
 * builds the process-wide instance on first use.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "base/format.h"
#include "metrics/names.h"
#include "metrics/plugin_metrics.h"
#include "metrics/process_collector.h"

namespace metrics {
namespace {

// Looks at values by position and ignores label names. When one list is a prefix of the other the
// shorter sorts first: ("a") comes before ("a","b").
bool labelValuesLess(const Sample& a, const Sample& b) {
  size_t n = std::min(a.labels.size(), b.labels.size());
  for (size_t i = 0; i < n; ++i) {
    int c = a.labels[i].value.compare(b.labels[i].value);
    if (c != 0) return c < 0;
  }
  return a.labels.size() < b.labels.size();
}

bool sameLabels(const Sample& a, const Sample& b) { return a.labels == b.labels; }

std::string describeLabels(const Sample& s) {
  std::string out = "{";
  for (const auto& l : s.labels) {
    if (out.size() > 1) out += ',';
    out += l.name + "=" + base::Quote(l.value);
  }
  return out + "}";
}

}  // namespace

const base::Error& ErrAlreadyRegistered() {
  static const base::Error e = base::Error::Sentinel("duplicate metrics collector registration attempted");
  return e;
}

void Registerer::MustRegister(std::shared_ptr<Collector> c) {
  if (auto err = Register(std::move(c))) throw std::invalid_argument(err.Message());
}

base::Error Registry::Register(std::shared_ptr<Collector> c) {
  if (!c) return base::Error::New("cannot register a null collector");
  // Asked for once: this copy is what later registrations and Gather compare with, so a collector
  // cannot add families afterwards.
  std::vector<std::string> names = c->FamilyNames();
  if (names.empty()) return base::Error::New("collector declares no metric families");
  std::set<std::string> own;
  for (const auto& n : names) {
    if (!IsValidMetricName(n)) return base::Errorf("%q is not a valid metric name", n);
    if (!own.insert(n).second) return base::Errorf("collector declares family %q twice", n);
  }
  // The search for conflicts and the insertion share one exclusive lock; otherwise two threads
  // could both find a name free and both add it.
  std::unique_lock lock(mu_);
  for (const auto& e : entries_) {
    for (const auto& n : e.names) {
      if (own.count(n)) {
        auto detail = std::make_shared<AlreadyRegistered>();
        detail->existing = e.collector;
        return base::Errorf("%s: a family named %q is already registered", ErrAlreadyRegistered().Message(), n)
            .WithMarker(ErrAlreadyRegistered())
            .WithDetail(std::move(detail));
      }
    }
  }
  entries_.push_back(Entry{std::move(c), std::move(names)});
  return {};
}

bool Registry::Unregister(const Collector& c) {
  std::unique_lock lock(mu_);
  // Matched by address, so another collector declaring the same names is not taken for this one.
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.collector.get() == &c; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

base::Result<std::vector<MetricFamily>> Registry::Gather() const {
  std::vector<Entry> entries;
  {
    std::shared_lock lock(mu_);
    // The copied shared_ptrs keep a collector alive until this gathering ends, even if it is
    // unregistered meanwhile.
    entries = entries_;  // collect without holding the lock
  }
  std::vector<MetricFamily> out;
  for (const auto& e : entries) {
    // Collectors append to the same vector, so only the families from this index on belong to the
    // current one.
    size_t first = out.size();
    if (auto err = e.collector->Collect(out)) return base::Error::Wrap(err, "error collecting metrics");
    for (size_t i = first; i < out.size(); ++i) {
      if (std::find(e.names.begin(), e.names.end(), out[i].name) == e.names.end())
        return base::Errorf("collected metric family %q was not declared by its collector", out[i].name);
    }
  }
  std::erase_if(out, [](const MetricFamily& f) { return f.samples.empty(); });
  std::sort(out.begin(), out.end(), [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0 && out[i].name == out[i - 1].name)
      return base::Errorf("metric family %q was collected more than once", out[i].name);
    // Families usually arrive sorted (the vectors emit in order); one pass
    // confirms it, and only out-of-order ones are sorted and re-checked.
    for (int pass = 0; pass < 2; ++pass) {
      // Strictly rising neighbours prove there are no duplicates. Values b, a, b stop pass 0 at
      // the second sample; sorting gives a, b, b, and pass 1 then reports the repeated b.
      const auto& s = out[i].samples;
      bool sorted = true;
      for (size_t k = 1; k < s.size() && sorted; ++k) {
        if (labelValuesLess(s[k - 1], s[k])) continue;
        if (sameLabels(s[k], s[k - 1]))
          return base::Errorf("collected metric %s %s was collected before with the same name and label values",
                              out[i].name, describeLabels(s[k]));
        sorted = false;
      }
      if (sorted) break;
      SortSamples(out[i]);
    }
  }
  return out;
}

void SortSamples(MetricFamily& fam) { std::sort(fam.samples.begin(), fam.samples.end(), labelValuesLess); }

Registry& DefaultRegistry() {
  static Registry* r = [] {
    auto* reg = new Registry();  // never destroyed: used until the very end of the process
    reg->MustRegister(NewProcessCollector());
    reg->MustRegister(NewRuntimeCollector());
    // Takes the registry as an argument because calling DefaultRegistry() from here would re-enter
    // the static's unfinished initialisation.
    internal::RegisterProcessWideMetrics(*reg);
    return reg;
  }();
  return *r;
}

}  // namespace metrics
