// The default handler middlewares, outermost first: tenant, contextual
// logger, tracing, metrics, logger, error source.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/handler.h"
#include "backend/log/logger.h"
#include "base/result.h"

namespace tracing {
class Tracer;
}
namespace metrics {
class Registerer;
}

namespace backend {

HandlerMiddlewarePtr newTenantIDMiddleware();
HandlerMiddlewarePtr newContextualLoggerMiddleware();
HandlerMiddlewarePtr NewTracingMiddleware(std::shared_ptr<tracing::Tracer> tracer);
// Registers the request counter with registerer; a refused registration is
// returned as the error.
base::Result<HandlerMiddlewarePtr> NewMetricsMiddleware(metrics::Registerer& registerer, const std::string& ns,
                                                        bool includePluginID);

// Extra key/value pairs for both request log lines.
using LogParamsFunc = std::function<log::Args(const base::Context&, const PluginContext&)>;
HandlerMiddlewarePtr NewLoggerMiddleware(std::shared_ptr<log::Logger> logger, LogParamsFunc params = nullptr);
HandlerMiddlewarePtr NewErrorSourceMiddleware();

// The standard request attributes of the contextual logger (their text
// points into ctx and pc: keep those while using the list).
log::Args contextualLogAttributes(const base::Context& ctx, const PluginContext& pc);
// Pairs from the incoming "loggerParamsCtxMetadata" values "key:::value"
// (pointing into ctx's metadata).
log::Args ContextualAttributesFromIncomingContext(const base::Context& ctx);

// The six defaults; the metrics middleware of the process is created once
// and reused by later calls.
base::Result<std::vector<HandlerMiddlewarePtr>> defaultHandlerMiddlewares();

}  // namespace backend
