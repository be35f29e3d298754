/*
 * Counts running streams and upstream polls in two metric families, built and registered together
 * when one of the three functions is first called.
 */
#include "sdk/pluginspec/pluginclient/live/live_metrics.h"

#include <memory>

#include "metrics/counter.h"
#include "metrics/gauge.h"
#include "metrics/registry.h"

namespace pluginclient::live {

namespace {

struct Families {
  std::shared_ptr<metrics::GaugeMetric> streams;
  std::shared_ptr<metrics::CounterVec> polls;
};

// Created and registered once; never destroyed, since threads may still
// count while the process exits.
const Families& families() {
  // Threads that race on the first call wait for one initialiser, so registration happens a single
  // time.
  static const Families* f = [] {
    auto* out = new Families;
    out->streams = metrics::NewGauge(metrics::Opts{
        .ns = "pluma", .subsystem = "live", .name = "streams", .help = "Live streams the plugin is serving"});
    out->polls = metrics::NewCounterVec(metrics::Opts{.ns = "pluma",
                                                      .subsystem = "live",
                                                      .name = "polls_total",
                                                      .help = "Upstream polls of live channels, by outcome"},
                                        {"service", "query", "outcome"});
    auto& r = metrics::DefaultRegistry();
    r.MustRegister(out->streams);
    r.MustRegister(out->polls);
    return out;
  }();
  return *f;
}

}  // namespace

void StreamStarted() { families().streams->Inc(); }
// Must pair with one earlier StreamStarted, or the gauge drifts from the real number of streams.
void StreamStopped() { families().streams->Dec(); }
void CountPoll(std::string_view service, std::string_view query, bool ok) {
  // Values go by position, in the order the label names were given: service, query, outcome.
  families().polls->WithLabelValues({service, query, ok ? "ok" : "error"}).Inc();
}

}  // namespace pluginclient::live
