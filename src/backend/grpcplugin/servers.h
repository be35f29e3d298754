// The server objects the plugin set registers, one per host-protocol
// service group, and the serving options handed to the framework.
//
// Each server object has exactly the methods of its pluginv2 service. The
// framework wraps it in a thin forwarder that also turns an exception that
// escapes a call into code 2 "panic triggered: <what>" (handlePanic).
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "pluginv2/backend.grpc.pb.h"

namespace grpcplugin {

class DiagnosticsServer {
 public:
  virtual ~DiagnosticsServer() = default;
  virtual grpc::Status CheckHealth(grpc::ServerContext* ctx, const pluginv2::CheckHealthRequest& req,
                                   pluginv2::CheckHealthResponse* resp) = 0;
  virtual grpc::Status CollectMetrics(grpc::ServerContext* ctx, const pluginv2::CollectMetricsRequest& req,
                                      pluginv2::CollectMetricsResponse* resp) = 0;
};

class ResourceServer {
 public:
  virtual ~ResourceServer() = default;
  virtual grpc::Status CallResource(grpc::ServerContext* ctx, const pluginv2::CallResourceRequest& req,
                                    grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) = 0;
};

class DataServer {
 public:
  virtual ~DataServer() = default;
  virtual grpc::Status QueryData(grpc::ServerContext* ctx, const pluginv2::QueryDataRequest& req,
                                 pluginv2::QueryDataResponse* resp) = 0;
  virtual grpc::Status QueryChunkedData(grpc::ServerContext* ctx, const pluginv2::QueryChunkedDataRequest& req,
                                        grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* writer) = 0;
};

class StreamServer {
 public:
  virtual ~StreamServer() = default;
  virtual grpc::Status SubscribeStream(grpc::ServerContext* ctx, const pluginv2::SubscribeStreamRequest& req,
                                       pluginv2::SubscribeStreamResponse* resp) = 0;
  virtual grpc::Status RunStream(grpc::ServerContext* ctx, const pluginv2::RunStreamRequest& req,
                                 grpc::ServerWriter<pluginv2::StreamPacket>* writer) = 0;
  virtual grpc::Status PublishStream(grpc::ServerContext* ctx, const pluginv2::PublishStreamRequest& req,
                                     pluginv2::PublishStreamResponse* resp) = 0;
};

class AdmissionServer {
 public:
  virtual ~AdmissionServer() = default;
  virtual grpc::Status ValidateAdmission(grpc::ServerContext* ctx, const pluginv2::AdmissionRequest& req,
                                         pluginv2::ValidationResponse* resp) = 0;
  virtual grpc::Status MutateAdmission(grpc::ServerContext* ctx, const pluginv2::AdmissionRequest& req,
                                       pluginv2::MutationResponse* resp) = 0;
};

class ConversionServer {
 public:
  virtual ~ConversionServer() = default;
  virtual grpc::Status ConvertObjects(grpc::ServerContext* ctx, const pluginv2::ConversionRequest& req,
                                      pluginv2::ConversionResponse* resp) = 0;
};

// One entry of the plugin set: registers one service on the server being
// built. Entries own the services they register.
class PluginEntry {
 public:
  virtual ~PluginEntry() = default;
  // Registers the entry's service on the builder.
  virtual void GRPCServer(grpc::ServerBuilder& builder) = 0;
  // False for an entry that only speaks the legacy net/rpc protocol.
  virtual bool IsGRPC() const { return true; }
  // The full name of the registered service (for reflection), if known.
  virtual std::string ServiceName() const { return {}; }
};

using PluginSet = std::map<std::string, std::shared_ptr<PluginEntry>>;

// Standard entry names.
inline constexpr const char* kDiagnostics = "diagnostics";
inline constexpr const char* kResource = "resource";
inline constexpr const char* kData = "data";
inline constexpr const char* kStream = "stream";
inline constexpr const char* kAdmission = "admission";
inline constexpr const char* kConversion = "conversion";

// Serving options: one optional server object per service group, extra
// plugin entries, and the server factory hook. The hook receives the
// builder after the framework has set its own options (listener,
// transport credentials) and adds the program's options (message limits,
// interceptors).
struct ServeOpts {
  std::shared_ptr<grpcplugin::DiagnosticsServer> DiagnosticsServer;
  std::shared_ptr<grpcplugin::ResourceServer> ResourceServer;
  std::shared_ptr<grpcplugin::DataServer> DataServer;
  std::shared_ptr<grpcplugin::StreamServer> StreamServer;
  std::shared_ptr<grpcplugin::AdmissionServer> AdmissionServer;
  std::shared_ptr<grpcplugin::ConversionServer> ConversionServer;
  PluginSet ExtraPlugins;
  std::function<void(grpc::ServerBuilder&)> GRPCServer;
};

// The plugin set for these options: extra entries first, then one entry per
// present server object under the standard names.
PluginSet NewPluginSet(const ServeOpts& opts);

// Holds a reference to the gRPC library that is never released. The process
// ends soon after serving; releasing the last reference would shut the
// library down and wait for its background pollers, which after a large
// answer sleep up to 10 s, so the plugin would linger that long.
void KeepGRPCForProcessLifetime();

// Runs the framework serve loop until the host's Shutdown; returns when the
// loop ends.
void Serve(const ServeOpts& opts);

}  // namespace grpcplugin
