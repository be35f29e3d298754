// Shared shape of the observability middlewares: every operation except
// QueryChunkedData (which passes through) runs through Derived::around(ctx,
// pluginContext, call), where call(ctx) invokes the same operation of the
// next handler and returns its result (a Result<T> or an Error). Derived
// classes override QueryData themselves when they inspect the response.
#pragma once

#include <memory>
#include <utility>

#include "backend/handler.h"
#include "backend/request_status.h"

namespace backend {

// A QueryData call as the middlewares report it: the request status and
// the error to report. A call that returned neither a response nor an
// error is an error (bothNilError); only that case allocates.
struct QueryDataOutcome {
  RequestStatus status = RequestStatusOK;
  base::Error err;
};

inline base::Error bothNilError() {
  return base::Error::New("both response and error are nil, but one must be provided");
}

inline QueryDataOutcome queryDataOutcome(const base::Result<QueryDataResponsePtr>& result) {
  if (!result.ok()) return {RequestStatusFromError(result.error()), result.error()};
  if (!*result) return {RequestStatusError, bothNilError()};
  return {RequestStatusFromQueryDataResponse(result->get(), {}), {}};
}

inline const base::Error& errorOf(const base::Error& e) { return e; }
template <class T>
const base::Error& errorOf(const base::Result<T>& r) {
  return r.error();
}

template <class Derived>
class aroundMiddleware : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;

#define PLUMA_AROUND(Op, Ret, Req, ...)                                                            \
  Ret Op(const Ctx& ctx, Req* req __VA_OPT__(, ) __VA_ARGS__) override {                             \
    if (!req) return BaseHandler::Op(ctx, req PLUMA_AROUND_ARGS(__VA_ARGS__));                       \
    return self().around(ctx, req->PluginContext,                                                   \
                         [&](const Ctx& c) { return next().Op(c, req PLUMA_AROUND_ARGS(__VA_ARGS__)); }); \
  }
#define PLUMA_AROUND_ARGS(...) __VA_OPT__(, sender)

  base::Result<QueryDataResponsePtr> QueryData(const Ctx& ctx, QueryDataRequest* req) override {
    if (!req) return BaseHandler::QueryData(ctx, req);
    return self().around(ctx, req->PluginContext, [&](const Ctx& c) { return next().QueryData(c, req); });
  }
  PLUMA_AROUND(CheckHealth, base::Result<CheckHealthResult>, CheckHealthRequest)
  PLUMA_AROUND(CallResource, base::Error, CallResourceRequest, CallResourceResponseSender* sender)
  PLUMA_AROUND(CollectMetrics, base::Result<CollectMetricsResult>, CollectMetricsRequest)
  PLUMA_AROUND(SubscribeStream, base::Result<SubscribeStreamResponse>, SubscribeStreamRequest)
  PLUMA_AROUND(PublishStream, base::Result<PublishStreamResponse>, PublishStreamRequest)
  PLUMA_AROUND(RunStream, base::Error, RunStreamRequest, StreamSender* sender)
  PLUMA_AROUND(ValidateAdmission, base::Result<ValidationResponse>, AdmissionRequest)
  PLUMA_AROUND(MutateAdmission, base::Result<MutationResponse>, AdmissionRequest)
  PLUMA_AROUND(ConvertObjects, base::Result<ConversionResponse>, ConversionRequest)
#undef PLUMA_AROUND
#undef PLUMA_AROUND_ARGS

 protected:
  Derived& self() { return static_cast<Derived&>(*this); }
};

// The middleware constructor of M: each call of the returned middleware
// wraps its next handler in a new M(next, args...).
template <class M, class... A>
HandlerMiddlewarePtr middlewareOf(A... args) {
  return MiddlewareFunc([=](HandlerPtr next) -> HandlerPtr { return std::make_shared<M>(std::move(next), args...); });
}

}  // namespace backend
