// The tracing middleware: one span per request, ended with the request's
// status and status source.
#include <optional>

#include "backend/around_middleware.h"
#include "backend/middlewares.h"
#include "backend/request_context.h"
#include "backend/tracing/request_span.h"
#include "experimental/status/source.h"

namespace backend {

namespace {

// Copies the span's attributes out of the two contexts. Data source and user are optional, so
// hasDataSource and hasUser tell an absent one from one with an empty name.
tracing::RequestSpanInfo spanInfo(const Ctx& ctx, const PluginContext& pc) {
  tracing::RequestSpanInfo info;
  info.endpoint = EndpointFromContext(ctx).String();
  info.pluginId = pc.PluginID;
  info.orgId = pc.OrgID;
  if (pc.DataSourceInstanceSettings) {
    info.hasDataSource = true;
    info.dataSourceName = pc.DataSourceInstanceSettings->Name;
    info.dataSourceUid = pc.DataSourceInstanceSettings->UID;
  }
  if (pc.User) {
    info.hasUser = true;
    info.userName = pc.User->Name;
  }
  return info;
}

std::string statusSourceText(const Ctx& ctx) { return status::SourceFromContext(ctx).String(); }

class tracingMiddleware final : public aroundMiddleware<tracingMiddleware> {
 public:
  tracingMiddleware(HandlerPtr next, std::shared_ptr<tracing::Tracer> tracer)
      : aroundMiddleware(std::move(next)), tracer_(std::move(tracer)) {}

  template <class F>
  auto around(const Ctx& ctx, const PluginContext& pc, F&& call) {
    // The callback can only return an outcome, so the real result is parked here. It stays empty
    // until the callback runs, and the dereference at the end relies on that having happened.
    std::optional<decltype(call(ctx))> result;
    tracing::TraceRequest(*tracer_, ctx, spanInfo(ctx, pc), [&](const Ctx& c) {
      // Calls with c, the context TraceRequest passes in, not the outer ctx, so that the handlers
      // below work under it.
      result.emplace(call(c));
      const base::Error& err = errorOf(*result);
      return tracing::RequestOutcome{RequestStatusString(RequestStatusFromError(err)), err};
    }, statusSourceText);
    return std::move(*result);
  }

  // Queries do not go through around: queryDataOutcome works out status and error from the whole
  // result, where around looks at errorOf alone.
  base::Result<QueryDataResponsePtr> QueryData(const Ctx& ctx, QueryDataRequest* req) override {
    // Without a request there is no PluginContext to describe the span, so the call goes on
    // untraced.
    if (!req) return next().QueryData(ctx, req);
    base::Result<QueryDataResponsePtr> result = QueryDataResponsePtr();
    tracing::TraceRequest(*tracer_, ctx, spanInfo(ctx, req->PluginContext), [&](const Ctx& c) {
      result = next().QueryData(c, req);
      QueryDataOutcome out = queryDataOutcome(result);
      return tracing::RequestOutcome{RequestStatusString(out.status), std::move(out.err)};
    }, statusSourceText);
    return result;
  }

 private:
  std::shared_ptr<tracing::Tracer> tracer_;
};

}  // namespace

HandlerMiddlewarePtr NewTracingMiddleware(std::shared_ptr<tracing::Tracer> tracer) {
  return middlewareOf<tracingMiddleware>(std::move(tracer));
}

}  // namespace backend
