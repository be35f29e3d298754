// Sends span batches to a trace collector over gRPC without transport
// security (the collector runs beside the host).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "backend/tracing/span_data.h"
#include "base/result.h"

namespace opentelemetry::proto::collector::trace::v1 {
class ExportTraceServiceRequest;
}

namespace tracing {

struct OtlpExporterOptions {
  std::string endpoint;  // host:port
  std::chrono::milliseconds timeout{10000};
};

// Fails only for an endpoint that cannot be used at all; the channel
// connects lazily, so an unreachable collector fails exports, not creation.
base::Result<std::shared_ptr<SpanExporter>> NewOtlpGrpcExporter(const OtlpExporterOptions& opts);

// Builds the export request of one batch (spans grouped by resource and
// instrumentation scope, in batch order).
void BuildExportRequest(const std::vector<SpanDataPtr>& batch,
                        opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest* out);

}  // namespace tracing
