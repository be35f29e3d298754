// Serving the plugin: the options of Manage/Serve, the composed handler,
// the server objects handed to the plugin-process framework and the gRPC
// server options.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/grpcplugin/servers.h"
#include "backend/handler.h"
#include "base/result.h"

namespace backend {

inline constexpr int64_t kDefaultMaxReceiveMsgSize = 16 * 1024 * 1024;

struct GRPCSettings {
  long MaxReceiveMsgSize = 0;  // bytes; 0 or negative: 16 MiB
  long MaxSendMsgSize = 0;     // bytes; 0: no limit set
};

struct ServeOpts {
  std::shared_ptr<backend::CheckHealthHandler> CheckHealthHandler;
  std::shared_ptr<backend::CallResourceHandler> CallResourceHandler;
  std::shared_ptr<backend::QueryDataHandler> QueryDataHandler;
  std::shared_ptr<backend::QueryChunkedDataHandler> QueryChunkedDataHandler;
  std::shared_ptr<backend::StreamHandler> StreamHandler;
  std::shared_ptr<backend::AdmissionHandler> AdmissionHandler;
  std::shared_ptr<backend::ConversionHandler> ConversionHandler;
  std::shared_ptr<backend::QueryConversionHandler> QueryConversionHandler;
  backend::GRPCSettings GRPCSettings;
  std::vector<HandlerMiddlewarePtr> HandlerMiddlewares;
  grpcplugin::PluginSet ExtraPlugins;
};

// The Handlers record from opts wrapped in opts.HandlerMiddlewares.
base::Result<HandlerPtr> HandlerWithMiddlewares(const ServeOpts& opts);

// Server objects for the present handlers; every object calls the composed
// handler. Fails with "failed to create handler with middlewares: %w".
base::Result<grpcplugin::ServeOpts> GRPCServeOpts(const ServeOpts& opts);

// Applies the program's server options to the builder: send limit (when
// set), receive limit, then the metrics interceptor. Panic recovery runs in
// the framework's forwarders (grpcplugin/panic.h), inside that interceptor,
// because a gRPC server interceptor sees a call's messages but does not run
// around the handler and so cannot catch what the handler throws.
void defaultGRPCMiddlewares(const ServeOpts& opts, grpc::ServerBuilder& builder);

// Managed mode: serves through the framework until the host's Shutdown;
// a failed start returns the framework's (already reported) error.
base::Error Serve(ServeOpts opts);

// Prepends the default middlewares, picks the serve mode and serves;
// closes tracing on every way out.
base::Error Manage(const std::string& pluginID, ServeOpts opts);

}  // namespace backend
