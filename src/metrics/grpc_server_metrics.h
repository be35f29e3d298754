// gRPC server metrics: five families recorded by a server interceptor.
//
//   grpc_server_started_total{grpc_type,grpc_service,grpc_method}
//   grpc_server_handled_total{grpc_type,grpc_service,grpc_method,grpc_code}
//   grpc_server_msg_received_total{grpc_type,grpc_service,grpc_method}
//   grpc_server_msg_sent_total{grpc_type,grpc_service,grpc_method}
//   grpc_server_handling_seconds{grpc_type,grpc_service,grpc_method} (histogram)
//
// grpc_type is "unary", "client_stream", "server_stream" or "bidi_stream";
// grpc_service the full service name ("pluginv2.Data"), grpc_method the
// method name ("QueryData"), grpc_code the status code name ("OK",
// "Unknown", "Unimplemented", ...). Series appear with a method's first call.
//
// Install with
//   std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> f;
//   f.push_back(metrics::NewGRPCServerMetricsInterceptorFactory());
//   builder.experimental().SetInterceptorCreators(std::move(f));
#pragma once

#include <grpcpp/support/server_interceptor.h>
#include <grpcpp/support/status.h>

#include <memory>
#include <string>

#include "metrics/counter.h"
#include "metrics/histogram.h"
#include "metrics/registry.h"

namespace metrics {

// The five families as one collector, so they register all or nothing.
class GRPCServerMetrics final : public Collector {
 public:
  GRPCServerMetrics();

  std::vector<std::string> FamilyNames() const override;
  base::Error Collect(std::vector<MetricFamily>& out) const override;

  CounterVec& Started() { return *started_; }
  CounterVec& Handled() { return *handled_; }
  CounterVec& MsgReceived() { return *received_; }
  CounterVec& MsgSent() { return *sent_; }
  HistogramVec& HandlingSeconds() { return *handling_; }

 private:
  std::shared_ptr<CounterVec> started_, handled_, received_, sent_;
  std::shared_ptr<HistogramVec> handling_;
};

// The process's gRPC server metrics, created and registered with the
// default registry on first use (once, however many servers are built).
std::shared_ptr<GRPCServerMetrics> DefaultGRPCServerMetrics();

// An interceptor factory recording into the default gRPC server metrics,
// or into the given ones.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewGRPCServerMetricsInterceptorFactory();
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewGRPCServerMetricsInterceptorFactory(
    std::shared_ptr<GRPCServerMetrics> metrics);

// "OK", "Canceled", "Unknown", ..., "Unauthenticated"; "Code(n)" otherwise.
std::string GRPCCodeName(grpc::StatusCode code);
// "unary", "client_stream", "server_stream", "bidi_stream".
const char* GRPCTypeName(grpc::experimental::ServerRpcInfo::Type type);

}  // namespace metrics
