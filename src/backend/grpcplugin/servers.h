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

#include "base/error.h"
#include "pluginv2/backend.grpc.pb.h"

namespace grpcplugin {

// The host-protocol service groups, from which the server objects, the
// framework's forwarders, the plugin set's entries and the serving options
// are stamped: S(Group, entry name, pluginv2 service, METHODS). METHODS(U, W)
// calls U(Method, Request, Response) for a unary method and
// W(Method, Request, Message) for one that writes a stream of messages.
#define PLUMA_DIAGNOSTICS_METHODS(U, W)                     \
  U(CheckHealth, CheckHealthRequest, CheckHealthResponse) \
  U(CollectMetrics, CollectMetricsRequest, CollectMetricsResponse)
#define PLUMA_RESOURCE_METHODS(U, W) W(CallResource, CallResourceRequest, CallResourceResponse)
#define PLUMA_DATA_METHODS(U, W)                      \
  U(QueryData, QueryDataRequest, QueryDataResponse) \
  W(QueryChunkedData, QueryChunkedDataRequest, QueryChunkedDataResponse)
#define PLUMA_STREAM_METHODS(U, W)                                    \
  U(SubscribeStream, SubscribeStreamRequest, SubscribeStreamResponse) \
  W(RunStream, RunStreamRequest, StreamPacket)                        \
  U(PublishStream, PublishStreamRequest, PublishStreamResponse)
#define PLUMA_ADMISSION_METHODS(U, W)                         \
  U(ValidateAdmission, AdmissionRequest, ValidationResponse) \
  U(MutateAdmission, AdmissionRequest, MutationResponse)
#define PLUMA_CONVERSION_METHODS(U, W) U(ConvertObjects, ConversionRequest, ConversionResponse)

#define PLUMA_SERVICE_GROUPS(S)                                             \
  S(Diagnostics, diagnostics, Diagnostics, PLUMA_DIAGNOSTICS_METHODS)       \
  S(Resource, resource, Resource, PLUMA_RESOURCE_METHODS)                   \
  S(Data, data, Data, PLUMA_DATA_METHODS)                                   \
  S(Stream, stream, Stream, PLUMA_STREAM_METHODS)                           \
  S(Admission, admission, AdmissionControl, PLUMA_ADMISSION_METHODS)        \
  S(Conversion, conversion, ResourceConversion, PLUMA_CONVERSION_METHODS)

// The signature of a server-object method.
#define PLUMA_UNARY_METHOD(Method, Req, Resp) \
  grpc::Status Method(grpc::ServerContext* ctx, const pluginv2::Req& req, pluginv2::Resp* resp)
#define PLUMA_WRITER_METHOD(Method, Req, Msg) \
  grpc::Status Method(grpc::ServerContext* ctx, const pluginv2::Req& req, grpc::ServerWriter<pluginv2::Msg>* writer)
// Declarations of every method of a group, as overrides (for the adapters).
#define PLUMA_UNARY_OVERRIDE(Method, Req, Resp) PLUMA_UNARY_METHOD(Method, Req, Resp) override;
#define PLUMA_WRITER_OVERRIDE(Method, Req, Msg) PLUMA_WRITER_METHOD(Method, Req, Msg) override;
#define PLUMA_SERVER_METHOD_OVERRIDES(METHODS) METHODS(PLUMA_UNARY_OVERRIDE, PLUMA_WRITER_OVERRIDE)

// The server objects: DiagnosticsServer, ResourceServer, DataServer,
// StreamServer, AdmissionServer, ConversionServer.
#define PLUMA_UNARY_PURE(Method, Req, Resp) virtual PLUMA_UNARY_METHOD(Method, Req, Resp) = 0;
#define PLUMA_WRITER_PURE(Method, Req, Msg) virtual PLUMA_WRITER_METHOD(Method, Req, Msg) = 0;
#define PLUMA_SERVER_OBJECT(Group, name, Svc, METHODS) \
  class Group##Server {                                    \
   public:                                                 \
    virtual ~Group##Server() = default;                    \
    METHODS(PLUMA_UNARY_PURE, PLUMA_WRITER_PURE)           \
  };
PLUMA_SERVICE_GROUPS(PLUMA_SERVER_OBJECT)
#undef PLUMA_SERVER_OBJECT
#undef PLUMA_UNARY_PURE
#undef PLUMA_WRITER_PURE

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

// Standard entry names: kDiagnostics "diagnostics", kResource "resource", ...
#define PLUMA_ENTRY_NAME(Group, name, Svc, METHODS) inline constexpr const char* k##Group = #name;
PLUMA_SERVICE_GROUPS(PLUMA_ENTRY_NAME)
#undef PLUMA_ENTRY_NAME

// Serving options: one optional server object per service group, extra
// plugin entries, and the server factory hook. The hook receives the
// builder after the framework has set its own options (listener,
// transport credentials) and adds the program's options (message limits,
// interceptors).
struct ServeOpts {
#define PLUMA_SERVER_FIELD(Group, name, Svc, METHODS) std::shared_ptr<grpcplugin::Group##Server> Group##Server;
  PLUMA_SERVICE_GROUPS(PLUMA_SERVER_FIELD)
#undef PLUMA_SERVER_FIELD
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

// Runs the framework serve loop until the host's Shutdown (or SIGTERM) and
// returns success when it ends. A start that fails (magic cookie, listener,
// pipes, server initialisation) returns its error, already reported on
// standard error or in the framework's log and marked log::ErrReported(),
// without a handshake line; the caller decides the exit status.
base::Error Serve(const ServeOpts& opts);

}  // namespace grpcplugin
