// The server objects of the plugin set: each turns protocol calls into the
// plugin's request types, calls the composed handler and converts the
// answers back, with the special answers for missing capabilities.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "backend/grpcplugin/servers.h"
#include "backend/handler.h"
#include "backend/tracing/propagation.h"
#include "backend/tracing/server_span.h"
#include "base/result.h"

namespace backend {

// Produces the Prometheus text exposition of the metrics registry.
using MetricGatherer = std::function<base::Result<std::string>()>;
// The default registry's exposition (empty when no registry is built in).
base::Result<std::string> GatherDefaultMetrics();

// Runs body(ctx) inside the server span of one host-protocol call: the span
// continues the trace carried by the call's metadata (non-recording, but
// with the caller's span context, when tracing is off) and ends with the
// status body returns. An exception that escapes body ends the span the way
// the panic recovery will answer the call, then goes on to that recovery.
template <class Body>
grpc::Status ServeInServerSpan(const base::Context& callCtx, const tracing::TextMapCarrier& metadata,
                               std::string_view fullMethod, Body&& body) {
  tracing::SpanStart s = tracing::StartServerSpan(callCtx, metadata, fullMethod);
  grpc::Status st;
  try {
    st = body(static_cast<const base::Context&>(s.ctx));
  } catch (const std::exception& e) {
    tracing::EndServerSpan(*s.span, grpc::StatusCode::UNKNOWN, std::string("panic triggered: ") + e.what());
    throw;
  } catch (...) {
    tracing::EndServerSpan(*s.span, grpc::StatusCode::UNKNOWN, "panic triggered: unknown exception");
    throw;
  }
  tracing::EndServerSpan(*s.span, st.error_code(), st.error_message());
  return st;
}

class diagnosticsSDKAdapter final : public grpcplugin::DiagnosticsServer {
 public:
  diagnosticsSDKAdapter(MetricGatherer gatherer, std::shared_ptr<backend::CheckHealthHandler> checkHealth)
      : metricGatherer_(std::move(gatherer)), checkHealthHandler_(std::move(checkHealth)) {}
  PLUMA_SERVER_METHOD_OVERRIDES(PLUMA_DIAGNOSTICS_METHODS)

 private:
  MetricGatherer metricGatherer_;
  std::shared_ptr<backend::CheckHealthHandler> checkHealthHandler_;
};

class dataSDKAdapter final : public grpcplugin::DataServer {
 public:
  dataSDKAdapter(std::shared_ptr<backend::QueryDataHandler> queryData,
                 std::shared_ptr<backend::QueryChunkedDataHandler> queryChunkedData)
      : queryDataHandler_(std::move(queryData)), queryChunkedDataHandler_(std::move(queryChunkedData)) {}
  PLUMA_SERVER_METHOD_OVERRIDES(PLUMA_DATA_METHODS)

  // The call body on an existing request context (shared with benchmarks).
  grpc::Status QueryDataWithContext(const base::Context& ctx, const pluginv2::QueryDataRequest& req,
                                    pluginv2::QueryDataResponse* resp);

 private:
  grpc::Status queryData(const base::Context& ctx, QueryDataRequest req, pluginv2::QueryDataResponse* resp);

  std::shared_ptr<backend::QueryDataHandler> queryDataHandler_;
  std::shared_ptr<backend::QueryChunkedDataHandler> queryChunkedDataHandler_;
};

class resourceSDKAdapter final : public grpcplugin::ResourceServer {
 public:
  explicit resourceSDKAdapter(std::shared_ptr<backend::CallResourceHandler> h) : callResourceHandler_(std::move(h)) {}
  PLUMA_SERVER_METHOD_OVERRIDES(PLUMA_RESOURCE_METHODS)

 private:
  std::shared_ptr<backend::CallResourceHandler> callResourceHandler_;
};

class streamSDKAdapter final : public grpcplugin::StreamServer {
 public:
  explicit streamSDKAdapter(std::shared_ptr<backend::StreamHandler> h) : streamHandler_(std::move(h)) {}
  PLUMA_SERVER_METHOD_OVERRIDES(PLUMA_STREAM_METHODS)

 private:
  std::shared_ptr<backend::StreamHandler> streamHandler_;
};

class admissionSDKAdapter final : public grpcplugin::AdmissionServer {
 public:
  explicit admissionSDKAdapter(std::shared_ptr<backend::AdmissionHandler> h) : handler_(std::move(h)) {}
  PLUMA_SERVER_METHOD_OVERRIDES(PLUMA_ADMISSION_METHODS)

 private:
  std::shared_ptr<backend::AdmissionHandler> handler_;
};

class conversionSDKAdapter final : public grpcplugin::ConversionServer {
 public:
  conversionSDKAdapter(std::shared_ptr<backend::ConversionHandler> h,
                       std::shared_ptr<backend::QueryConversionHandler> queryConversion)
      : handler_(std::move(h)), queryConversionHandler_(std::move(queryConversion)) {}
  PLUMA_SERVER_METHOD_OVERRIDES(PLUMA_CONVERSION_METHODS)

  // The conversion on the plugin's own types (used by ConvertObjects).
  base::Result<ConversionResponse> Convert(const base::Context& ctx, ConversionRequest* req);

 private:
  std::shared_ptr<backend::ConversionHandler> handler_;
  std::shared_ptr<backend::QueryConversionHandler> queryConversionHandler_;
};

}  // namespace backend
