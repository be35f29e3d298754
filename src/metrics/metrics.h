// The metrics library in one include: registry, counters, gauges,
// histograms, callback collectors, text exposition and the plugin's
// process-wide metric definitions. (gRPC server metrics: grpc_server_metrics.h,
// library pluma_metrics_grpc.)
#pragma once

#include "metrics/callback_collector.h"
#include "metrics/collector.h"
#include "metrics/counter.h"
#include "metrics/gauge.h"
#include "metrics/histogram.h"
#include "metrics/plugin_metrics.h"
#include "metrics/process_collector.h"
#include "metrics/registry.h"
#include "metrics/text_format.h"
