/*
 * Builds the default middleware list, whose order decides the nesting, and returns the metrics
 * registration error instead of a partial list.
 */
#include "backend/middlewares.h"

#include "backend/tracing/global.h"
#include "metrics/registry.h"

namespace backend {

base::Result<std::vector<HandlerMiddlewarePtr>> defaultHandlerMiddlewares() {
  // The request counter can be registered only once per registry.
  static const base::Result<HandlerMiddlewarePtr> metricsMW =
      NewMetricsMiddleware(metrics::DefaultRegistry(), "vantora", false);
  // The static keeps a failure too, so later calls return the same error without trying again.
  if (!metricsMW.ok()) return metricsMW.error();
  return std::vector<HandlerMiddlewarePtr>{
      newTenantIDMiddleware(),
      newContextualLoggerMiddleware(),
      NewTracingMiddleware(tracing::DefaultTracer()),
      *metricsMW,
      NewLoggerMiddleware(log::DefaultLogger()),
      NewErrorSourceMiddleware(),
  };
}

}  // namespace backend
