// The error-source middleware, innermost of the defaults: fills in the
// missing error source and status of failed query entries and marks the
// request downstream when its failure lies downstream.
#include "backend/around_middleware.h"
#include "backend/middlewares.h"
#include "base/format.h"
#include "experimental/status/classify.h"
#include "experimental/status/source.h"

namespace backend {

namespace {

// Records the downstream source on the request and hands the error back unchanged. If recording
// fails, the new error keeps both errors as its cause, so the original can still be found in the
// chain.
base::Error handleDownstreamError(const Ctx& ctx, const base::Error& e) {
  if (!e) return e;
  if (status::IsDownstreamError(e)) {
    if (auto err = status::WithSource(ctx, status::SourceDownstream))
      return base::Error::WithCause("failed to set downstream error source: " + base::Error::Join({err, e}).Message(),
                                    base::Error::Join({err, e}));
  }
  return e;
}

class errorSourceMiddleware final : public aroundMiddleware<errorSourceMiddleware> {
 public:
  using aroundMiddleware::aroundMiddleware;

  template <class F>
  auto around(const Ctx& ctx, const PluginContext&, F&& call) {
    auto result = call(ctx);
    if (errorOf(result)) {
      using R = decltype(result);
      // The result type differs between operations, so the error is converted back into whatever
      // type the call returned.
      return R(handleDownstreamError(ctx, errorOf(result)));
    }
    return result;
  }

  // Overridden separately because a query call can succeed as a whole while single entries in its
  // response carry errors.
  base::Result<QueryDataResponsePtr> QueryData(const Ctx& ctx, QueryDataRequest* req) override {
    auto result = next().QueryData(ctx, req);
    if (!result.ok()) return handleDownstreamError(ctx, result.error());
    QueryDataResponsePtr resp = *result;
    if (!resp || resp->Responses.empty()) return result;
    bool anyDownstream = false, anyOther = false;
    for (auto& [refID, dr] : resp->Responses) {
      if (!dr.Error) continue;
      // A source already set to one of the two known values is kept; an empty or other value is
      // replaced by classifying the error.
      if (dr.ErrorSource != "downstream" && dr.ErrorSource != "plugin")
        dr.ErrorSource = status::IsDownstreamError(dr.Error) ? "downstream" : "plugin";
      if (!dr.Status.IsValid()) dr.Status = status::StatusFromError(dr.Error);
      if (dr.ErrorSource == "downstream") anyDownstream = true;
      else anyOther = true;
    }
    // The request counts as downstream only if every failed entry does. With A downstream and B
    // successful it is marked; with A downstream and B from the plugin it is not, nor is it when
    // nothing failed.
    if (anyDownstream && !anyOther) {
      if (auto err = status::WithSource(ctx, status::SourceDownstream))
        return base::Errorf("failed to set downstream status source: %w", err);
    }
    // The loop edited the entries in place, so this is the same response object the next handler
    // returned.
    return resp;
  }
};

}  // namespace

HandlerMiddlewarePtr NewErrorSourceMiddleware() { return middlewareOf<errorSourceMiddleware>(); }

}  // namespace backend
