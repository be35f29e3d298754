/*
 * Builds collectors for a single value that is read when metrics are gathered. Both factories go
 * through valueFunc, which wraps the caller's function in a closure that emits one family with one
 * sample.
 */
#include "metrics/callback_collector.h"

#include "metrics/family.h"

namespace metrics {
namespace {

std::shared_ptr<Collector> valueFunc(const Opts& opts, MetricType type, std::function<double()> fn) {
  // Built once and shared with the closure, so an invalid name throws at creation and not during a
  // gathering.
  auto desc = std::make_shared<internal::FamilyDesc>(opts, std::vector<std::string>{}, type);
  return std::make_shared<CallbackCollector>(
      std::vector<std::string>{desc->name()}, [desc, fn = std::move(fn)](std::vector<MetricFamily>& out) {
        MetricFamily fam = desc->EmptyFamily();
        Sample s;
        // There are no variable labels, so just the constant ones appear.
        s.labels = desc->MakeLabels({});
        s.value = fn();
        fam.samples.push_back(std::move(s));
        out.push_back(std::move(fam));
        return base::Error();
      });
}

}  // namespace

CallbackCollector::CallbackCollector(std::vector<std::string> names, Fn fn)
    : names_(std::move(names)), fn_(std::move(fn)) {}

std::shared_ptr<Collector> NewGaugeFunc(const Opts& opts, std::function<double()> fn) {
  return valueFunc(opts, MetricType::Gauge, std::move(fn));
}

std::shared_ptr<Collector> NewCounterFunc(const Opts& opts, std::function<double()> fn) {
  return valueFunc(opts, MetricType::Counter, std::move(fn));
}

}  // namespace metrics
