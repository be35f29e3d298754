// The Prometheus text exposition format, version 0.0.4.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "metrics/metric_family.h"
#include "metrics/registry.h"

namespace metrics {

inline constexpr const char* kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Appends one family: "# HELP" and "# TYPE" lines, then a line per sample;
// histograms as cumulative `_bucket` lines with `le` (ending with +Inf),
// then `_sum` and `_count`. Fails (appending nothing) on an invalid metric
// or label name.
base::Error WriteFamily(std::string& out, const MetricFamily& family);

// All families, in the given order, as one buffer.
base::Result<std::string> EncodeText(const std::vector<MetricFamily>& families);

// Gathers and encodes: the payload of a metrics collection. A gathering or
// encoding error is returned instead of a partial payload.
base::Result<std::string> ExpositionBytes(const Gatherer& gatherer = DefaultRegistry());

// A sample value as the text format writes it: shortest round-trip digits,
// exponent form below 1e-4 and from 1e+06 on ("1e+06", "0.5", "1.5e-05"),
// "+Inf", "-Inf", "NaN"; zero is "0".
void AppendValue(std::string& out, double v);

}  // namespace metrics
