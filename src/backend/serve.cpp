/*
 * Composes the configured handlers and middlewares into one handler, wraps it in gRPC server
 * objects and serves them. Manage puts the default middlewares in front, then either runs a
 * standalone server or goes on to Serve. Both ways build their objects through GRPCServeOpts and
 * install defaultGRPCMiddlewares as the hook that sets up the server builder.
 */
#include "backend/serve.h"

#include "backend/adapters.h"
#include "backend/log/logger.h"
#include "backend/middlewares.h"
#include "base/format.h"
#include "internal/args/args.h"
#include "internal/standalone/standalone.h"
#include "internal/tracerprovider/setup.h"
#include "metrics/grpc_server_metrics.h"
#include "metrics/text_format.h"

namespace backend {

// Handed to the diagnostics adapter as a function, so the registry is read when metrics are asked
// for, not when the server objects are built.
base::Result<std::string> GatherDefaultMetrics() { return metrics::ExpositionBytes(metrics::DefaultRegistry()); }

// Absent handlers are copied as null. QueryConversionHandler is not part of the record, so the
// middlewares do not wrap it.
base::Result<HandlerPtr> HandlerWithMiddlewares(const ServeOpts& opts) {
  auto handlers = std::make_shared<Handlers>();
  handlers->CheckHealthHandler = opts.CheckHealthHandler;
  handlers->CallResourceHandler = opts.CallResourceHandler;
  handlers->QueryDataHandler = opts.QueryDataHandler;
  handlers->QueryChunkedDataHandler = opts.QueryChunkedDataHandler;
  handlers->StreamHandler = opts.StreamHandler;
  handlers->AdmissionHandler = opts.AdmissionHandler;
  handlers->ConversionHandler = opts.ConversionHandler;
  auto h = HandlerFromMiddlewares(handlers, opts.HandlerMiddlewares);
  if (!h.ok()) return h.error();
  return HandlerPtr(*h);
}

base::Result<grpcplugin::ServeOpts> GRPCServeOpts(const ServeOpts& opts) {
  auto composed = HandlerWithMiddlewares(opts);
  if (!composed.ok()) return base::Errorf("failed to create handler with middlewares: %w", composed.error());
  HandlerPtr h = *composed;
  grpcplugin::ServeOpts out;
  // Made even without a health handler, because gathering metrics needs none. The tests here and
  // below look at opts, since h is the composed handler whichever handlers were set.
  out.DiagnosticsServer = std::make_shared<diagnosticsSDKAdapter>(
      GatherDefaultMetrics, opts.CheckHealthHandler ? std::shared_ptr<CheckHealthHandler>(h) : nullptr);
  if (opts.CallResourceHandler) out.ResourceServer = std::make_shared<resourceSDKAdapter>(h);
  // A chunked handler alone creates no data server; it only adds to one made for QueryDataHandler.
  if (opts.QueryDataHandler)
    out.DataServer = std::make_shared<dataSDKAdapter>(
        h, opts.QueryChunkedDataHandler ? std::shared_ptr<QueryChunkedDataHandler>(h) : nullptr);
  if (opts.StreamHandler) out.StreamServer = std::make_shared<streamSDKAdapter>(h);
  if (opts.AdmissionHandler) out.AdmissionServer = std::make_shared<admissionSDKAdapter>(h);
  // Either handler is enough. The query conversion handler is passed as it is, not through h.
  if (opts.ConversionHandler || opts.QueryConversionHandler)
    out.ConversionServer = std::make_shared<conversionSDKAdapter>(
        opts.ConversionHandler ? std::shared_ptr<ConversionHandler>(h) : nullptr, opts.QueryConversionHandler);
  out.ExtraPlugins = opts.ExtraPlugins;
  return out;
}

void defaultGRPCMiddlewares(const ServeOpts& opts, grpc::ServerBuilder& builder) {
  if (opts.GRPCSettings.MaxSendMsgSize > 0) builder.SetMaxSendMessageSize(static_cast<int>(opts.GRPCSettings.MaxSendMsgSize));
  // Zero or a negative setting gives 16 * 1024 * 1024 = 16777216 bytes, above gRPC's own 4 MiB
  // default.
  long recv = opts.GRPCSettings.MaxReceiveMsgSize > 0 ? opts.GRPCSettings.MaxReceiveMsgSize : kDefaultMaxReceiveMsgSize;
  builder.SetMaxReceiveMessageSize(static_cast<int>(recv));
  // Server spans are opened per call by the adapters (the request context is
  // created there); panic recovery is done by the framework's forwarders,
  // which sit inside the metrics interceptor so recovered calls are counted.
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(metrics::NewGRPCServerMetricsInterceptorFactory());
  builder.experimental().SetInterceptorCreators(std::move(interceptors));
}

base::Error Serve(ServeOpts opts) {
  auto serveOpts = GRPCServeOpts(opts);
  if (!serveOpts.ok()) return serveOpts.error();
  // The hook holds its own copy of opts, so it does not depend on the lifetime of this parameter.
  serveOpts->GRPCServer = [opts](grpc::ServerBuilder& builder) { defaultGRPCMiddlewares(opts, builder); };
  return grpcplugin::Serve(*serveOpts);
}

base::Error Manage(const std::string& pluginID, ServeOpts opts) {
  // Declared before the other locals and so destroyed last: tracing closes after the serve call in
  // a return statement has finished, and on early errors too.
  struct closeTracing {
    ~closeTracing() { tracerprovider::CloseTracing(); }
  } closer;
  auto defaults = defaultHandlerMiddlewares();
  if (!defaults.ok()) return defaults.error();
  std::vector<HandlerMiddlewarePtr> chain = *defaults;
  // Defaults a, b and a configured c give the order a, b, c.
  chain.insert(chain.end(), opts.HandlerMiddlewares.begin(), opts.HandlerMiddlewares.end());
  opts.HandlerMiddlewares = std::move(chain);
  standalone::ServerSettings server;
  // Checked before client mode, which is not tried once server mode applies.
  if (standalone::ServerModeEnabled(pluginID, args::Flags().standalone, server)) {
    return standalone::GracefulStandaloneServe(server.address, server.dir, [&opts]() -> base::Result<grpcplugin::ServeOpts> {
      auto serveOpts = GRPCServeOpts(opts);
      if (!serveOpts.ok()) return serveOpts.error();
      // Copies opts although the outer lambda only refers to it, because this hook leaves inside
      // serveOpts.
      serveOpts->GRPCServer = [opts](grpc::ServerBuilder& builder) { defaultGRPCMiddlewares(opts, builder); };
      return serveOpts;
    });
  }
  standalone::ClientSettings client;
  if (standalone::ClientModeEnabled(pluginID, standalone::ExecutableDir(), client)) {
    log::DefaultLogger()->Debug("Running dummy plugin locator",
                                {"addr", client.address, "pid", std::to_string(client.pid)});
    // Once this returns, control continues to Serve below, as it does when neither mode is on.
    standalone::RunDummyPluginLocator(client.address);
  }
  return Serve(std::move(opts));
}

}  // namespace backend
