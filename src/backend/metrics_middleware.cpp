// The metrics middleware: counts every request by endpoint, status, status
// source and plugin id.
#include "backend/around_middleware.h"
#include "backend/middlewares.h"
#include "backend/request_context.h"
#include "experimental/status/source.h"
#include "metrics/plugin_metrics.h"
#include "metrics/registry.h"

namespace backend {

namespace {

// Counts after the inner call has returned, since the status comes from its result; a call that
// throws is not counted.
class metricsMiddleware final : public aroundMiddleware<metricsMiddleware> {
 public:
  metricsMiddleware(HandlerPtr next, std::shared_ptr<metrics::RequestCounter> counter)
      : aroundMiddleware(std::move(next)), counter_(std::move(counter)) {}

  template <class F>
  auto around(const Ctx& ctx, const PluginContext& pc, F&& call) {
    auto result = call(ctx);
    count(ctx, pc, RequestStatusFromError(errorOf(result)));
    return result;
  }

  base::Result<QueryDataResponsePtr> QueryData(const Ctx& ctx, QueryDataRequest* req) override {
    // A null request has no PluginContext to read, so it is forwarded uncounted.
    if (!req) return next().QueryData(ctx, req);
    auto result = next().QueryData(ctx, req);
    // queryDataOutcome supplies the status here, where around() looks only at the call's error.
    count(ctx, req->PluginContext, queryDataOutcome(result).status);
    return result;
  }

 private:
  void count(const Ctx& ctx, const PluginContext& pc, RequestStatus st) {
    // The labels are positional: endpoint, status, status source, plugin id. The id is passed
    // whatever includePluginID was, as that choice went to Register.
    counter_->Inc(EndpointFromContext(ctx).String(), RequestStatusString(st),
                  status::SourceFromContext(ctx).String(),
                  pc.PluginID);
  }
  std::shared_ptr<metrics::RequestCounter> counter_;
};

}  // namespace

base::Result<HandlerMiddlewarePtr> NewMetricsMiddleware(metrics::Registerer& registerer, const std::string& ns,
                                                        bool includePluginID) {
  auto counter = metrics::RequestCounter::Register(registerer, ns, includePluginID);
  // A refused registration ends here, before a middleware exists. Otherwise the counter moves into
  // shared ownership, so handlers wrapped by this middleware add to the same counts.
  if (!counter.ok()) return counter.error();
  return middlewareOf<metricsMiddleware>(std::make_shared<metrics::RequestCounter>(std::move(counter).value()));
}

}  // namespace backend
