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

#define PLUMA_AROUND(Cap, Op, Ret, Req, ...)                                                     \
  Ret Op(PLUMA_OPERATION_PARAMS(Req, __VA_ARGS__)) override {                                     \
    if (!req) return BaseHandler::Op(PLUMA_OPERATION_ARGS(ctx, __VA_ARGS__));                     \
    return self().around(ctx, req->PluginContext,                                                \
                         [&](const Ctx& c) { return next().Op(PLUMA_OPERATION_ARGS(c, __VA_ARGS__)); }); \
  }
  // Every operation but QueryChunkedData.
  PLUMA_QUERY_DATA_OPERATIONS(PLUMA_AROUND)
  PLUMA_CHECK_HEALTH_OPERATIONS(PLUMA_AROUND)
  PLUMA_CALL_RESOURCE_OPERATIONS(PLUMA_AROUND)
  PLUMA_COLLECT_METRICS_OPERATIONS(PLUMA_AROUND)
  PLUMA_STREAM_OPERATIONS(PLUMA_AROUND)
  PLUMA_ADMISSION_OPERATIONS(PLUMA_AROUND)
  PLUMA_CONVERSION_OPERATIONS(PLUMA_AROUND)
#undef PLUMA_AROUND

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
