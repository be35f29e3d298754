/*
 * Takes over the declared family names and the callback that Collect runs.
 */
#include "metrics/callback_collector.h"

namespace metrics {

CallbackCollector::CallbackCollector(std::vector<std::string> names, Fn fn)
    : names_(std::move(names)), fn_(std::move(fn)) {}

}  // namespace metrics
