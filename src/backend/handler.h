// The handler chain: capability interfaces, the all-operations Handler, the
// Handlers record, BaseHandler for middlewares, and the composed handler.
//
// Requests are passed by pointer so that a middleware can adjust them (for
// example their headers) before calling the next handler; an absent request
// is refused by the composed handler with "req cannot be nil".
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "backend/admission.h"
#include "backend/data.h"
#include "backend/diagnostics.h"
#include "backend/resource.h"
#include "backend/stream.h"
#include "base/context.h"
#include "base/result.h"

namespace backend {

using Ctx = base::Context;

// Each capability is its own small abstract class, so a plugin can implement just the ones it
// supports and place them in the matching fields of Handlers. The eight interfaces that Handler
// combines share no common base, which is why Handler can inherit them all without virtual
// inheritance or ambiguous names.
class QueryDataHandler {
 public:
  // Virtual so that an implementation can be destroyed through a pointer to this interface.
  virtual ~QueryDataHandler() = default;
  // A null response with no error is a handler fault, reported by the callers.
  virtual base::Result<QueryDataResponsePtr> QueryData(const Ctx& ctx, QueryDataRequest* req) = 0;
};

// The streaming counterpart of QueryDataHandler: output goes through the writer and no response
// object is returned.
class QueryChunkedDataHandler {
 public:
  virtual ~QueryChunkedDataHandler() = default;
  // The returned error carries just the outcome of the call, so a middleware that wants to see or
  // change the data has to pass its own writer to the next handler.
  virtual base::Error QueryChunkedData(const Ctx& ctx, QueryChunkedDataRequest* req, ChunkedDataWriter* w) = 0;
};

// The result is returned by value, so a middleware can call the next handler first and then alter
// what comes back.
class CheckHealthHandler {
 public:
  virtual ~CheckHealthHandler() = default;
  virtual base::Result<CheckHealthResult> CheckHealth(const Ctx& ctx, CheckHealthRequest* req) = 0;
};

class CallResourceHandler {
 public:
  virtual ~CallResourceHandler() = default;
  // The response leaves through sender and the return value reports success or failure. To observe
  // a response, a middleware must wrap sender before forwarding the call.
  virtual base::Error CallResource(const Ctx& ctx, CallResourceRequest* req, CallResourceResponseSender* sender) = 0;
};

class CollectMetricsHandler {
 public:
  virtual ~CollectMetricsHandler() = default;
  virtual base::Result<CollectMetricsResult> CollectMetrics(const Ctx& ctx, CollectMetricsRequest* req) = 0;
};

// Groups three operations in one interface, so an implementation must define all three even if it
// serves one of them.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  virtual base::Result<SubscribeStreamResponse> SubscribeStream(const Ctx& ctx, SubscribeStreamRequest* req) = 0;
  virtual base::Result<PublishStreamResponse> PublishStream(const Ctx& ctx, PublishStreamRequest* req) = 0;
  // Unlike the two calls above, which return one response each, this one delivers its output
  // through sender and returns an error value when it ends.
  virtual base::Error RunStream(const Ctx& ctx, RunStreamRequest* req, StreamSender* sender) = 0;
};

// Both operations take the same request type and differ in the answer: one returns a validation
// response, the other a mutation response.
class AdmissionHandler {
 public:
  virtual ~AdmissionHandler() = default;
  virtual base::Result<ValidationResponse> ValidateAdmission(const Ctx& ctx, AdmissionRequest* req) = 0;
  virtual base::Result<MutationResponse> MutateAdmission(const Ctx& ctx, AdmissionRequest* req) = 0;
};

class ConversionHandler {
 public:
  virtual ~ConversionHandler() = default;
  virtual base::Result<ConversionResponse> ConvertObjects(const Ctx& ctx, ConversionRequest* req) = 0;
};

// Not a base of Handler and without a field in Handlers, so ConvertQueryDataRequest is not an
// operation of the chain and a middleware cannot intercept it. It takes a QueryDataRequest,
// whereas ConversionHandler takes a ConversionRequest.
class QueryConversionHandler {
 public:
  virtual ~QueryConversionHandler() = default;
  virtual base::Result<QueryConversionResponse> ConvertQueryDataRequest(const Ctx& ctx, QueryDataRequest* req) = 0;
};

// Every operation of the chain.
class Handler : public QueryDataHandler,
                public QueryChunkedDataHandler,
                public CheckHealthHandler,
                public CallResourceHandler,
                public CollectMetricsHandler,
                public StreamHandler,
                public AdmissionHandler,
                public ConversionHandler {};

using HandlerPtr = std::shared_ptr<Handler>;

// The capability handlers; each operation forwards to its field. Calling an
// operation whose field is absent is a contract violation (throws).
class Handlers : public Handler {
 public:
  // The fields bear the names of their own interface types, so the types must be written with
  // backend:: in front. Unqualified, the name would mean the inherited class name first and the
  // member afterwards, which C++ does not allow within one class.
  std::shared_ptr<backend::QueryDataHandler> QueryDataHandler;
  std::shared_ptr<backend::QueryChunkedDataHandler> QueryChunkedDataHandler;
  std::shared_ptr<backend::CheckHealthHandler> CheckHealthHandler;
  std::shared_ptr<backend::CallResourceHandler> CallResourceHandler;
  std::shared_ptr<backend::CollectMetricsHandler> CollectMetricsHandler;
  // One field serves SubscribeStream, PublishStream and RunStream, so the three are present or
  // absent together.
  std::shared_ptr<backend::StreamHandler> StreamHandler;
  // Serves both ValidateAdmission and MutateAdmission.
  std::shared_ptr<backend::AdmissionHandler> AdmissionHandler;
  std::shared_ptr<backend::ConversionHandler> ConversionHandler;

  // Handlers is itself a Handler, so a filled record can be passed as the final handler of a
  // chain.
  base::Result<QueryDataResponsePtr> QueryData(const Ctx& ctx, QueryDataRequest* req) override;
  base::Error QueryChunkedData(const Ctx& ctx, QueryChunkedDataRequest* req, ChunkedDataWriter* w) override;
  base::Result<CheckHealthResult> CheckHealth(const Ctx& ctx, CheckHealthRequest* req) override;
  base::Error CallResource(const Ctx& ctx, CallResourceRequest* req, CallResourceResponseSender* sender) override;
  base::Result<CollectMetricsResult> CollectMetrics(const Ctx& ctx, CollectMetricsRequest* req) override;
  base::Result<SubscribeStreamResponse> SubscribeStream(const Ctx& ctx, SubscribeStreamRequest* req) override;
  base::Result<PublishStreamResponse> PublishStream(const Ctx& ctx, PublishStreamRequest* req) override;
  base::Error RunStream(const Ctx& ctx, RunStreamRequest* req, StreamSender* sender) override;
  base::Result<ValidationResponse> ValidateAdmission(const Ctx& ctx, AdmissionRequest* req) override;
  base::Result<MutationResponse> MutateAdmission(const Ctx& ctx, AdmissionRequest* req) override;
  base::Result<ConversionResponse> ConvertObjects(const Ctx& ctx, ConversionRequest* req) override;
};

// Forwards every operation unchanged to next; middlewares derive from it and
// override what they care about.
class BaseHandler : public Handler {
 public:
  // Takes shared ownership of the following handler, which therefore lives at least as long as
  // this link.
  explicit BaseHandler(HandlerPtr next);

  base::Result<QueryDataResponsePtr> QueryData(const Ctx& ctx, QueryDataRequest* req) override;
  base::Error QueryChunkedData(const Ctx& ctx, QueryChunkedDataRequest* req, ChunkedDataWriter* w) override;
  base::Result<CheckHealthResult> CheckHealth(const Ctx& ctx, CheckHealthRequest* req) override;
  base::Error CallResource(const Ctx& ctx, CallResourceRequest* req, CallResourceResponseSender* sender) override;
  base::Result<CollectMetricsResult> CollectMetrics(const Ctx& ctx, CollectMetricsRequest* req) override;
  base::Result<SubscribeStreamResponse> SubscribeStream(const Ctx& ctx, SubscribeStreamRequest* req) override;
  base::Result<PublishStreamResponse> PublishStream(const Ctx& ctx, PublishStreamRequest* req) override;
  base::Error RunStream(const Ctx& ctx, RunStreamRequest* req, StreamSender* sender) override;
  base::Result<ValidationResponse> ValidateAdmission(const Ctx& ctx, AdmissionRequest* req) override;
  base::Result<MutationResponse> MutateAdmission(const Ctx& ctx, AdmissionRequest* req) override;
  base::Result<ConversionResponse> ConvertObjects(const Ctx& ctx, ConversionRequest* req) override;

 protected:
  // Gives derived middlewares the following handler by reference. It dereferences next_ without a
  // null test, so a link needs a non-null next before an operation runs. An override that returns
  // without calling next() ends the request there.
  Handler& next() const { return *next_; }

 private:
  // Private, so a derived class can call the next handler but cannot relink the chain once it is
  // built.
  HandlerPtr next_;
};
inline HandlerPtr NewBaseHandler(HandlerPtr next) { return std::make_shared<BaseHandler>(std::move(next)); }

// A factory for one link: it is given the handler that should run after it and returns the handler
// that callers use in its place.
class HandlerMiddleware {
 public:
  virtual ~HandlerMiddleware() = default;
  // With middlewares {A, B} and final handler F, B receives F and A receives B's handler. A
  // request then passes A, B, F, and the results return in the opposite order.
  virtual HandlerPtr CreateHandlerMiddleware(HandlerPtr next) = 0;
};
using HandlerMiddlewarePtr = std::shared_ptr<HandlerMiddleware>;

// Adapts a callable to HandlerMiddleware, so a lambda can serve as a middleware without a class of
// its own.
class HandlerMiddlewareFunc final : public HandlerMiddleware {
 public:
  explicit HandlerMiddlewareFunc(std::function<HandlerPtr(HandlerPtr)> fn) : fn_(std::move(fn)) {}
  // Runs fn_ on each call, so one middleware object can build links for several chains, and state
  // captured in fn_ is common to them. An empty function throws std::bad_function_call here, not
  // at construction.
  HandlerPtr CreateHandlerMiddleware(HandlerPtr next) override { return fn_(std::move(next)); }

 private:
  std::function<HandlerPtr(HandlerPtr)> fn_;
};
inline HandlerMiddlewarePtr MiddlewareFunc(std::function<HandlerPtr(HandlerPtr)> fn) {
  return std::make_shared<HandlerMiddlewareFunc>(std::move(fn));
}

// The composed handler: checks arguments, fills the request context
// (status source cell "plugin", endpoint, plugin context, host configuration,
// user, user agent) and calls the head of the chain.
class MiddlewareHandler final : public Handler {
 public:
  // Stores head as given, without a null test; HandlerFromMiddlewares is the place that refuses an
  // absent final handler.
  explicit MiddlewareHandler(HandlerPtr head) : handler_(std::move(head)) {}

  // The class derives from Handler, not BaseHandler, so it inherits no forwarding: each operation
  // must do its own argument check and context set-up. A new pure virtual operation in Handler's
  // interfaces has to be implemented here, in Handlers and in BaseHandler.
  base::Result<QueryDataResponsePtr> QueryData(const Ctx& ctx, QueryDataRequest* req) override;
  base::Error QueryChunkedData(const Ctx& ctx, QueryChunkedDataRequest* req, ChunkedDataWriter* w) override;
  base::Result<CheckHealthResult> CheckHealth(const Ctx& ctx, CheckHealthRequest* req) override;
  base::Error CallResource(const Ctx& ctx, CallResourceRequest* req, CallResourceResponseSender* sender) override;
  base::Result<CollectMetricsResult> CollectMetrics(const Ctx& ctx, CollectMetricsRequest* req) override;
  base::Result<SubscribeStreamResponse> SubscribeStream(const Ctx& ctx, SubscribeStreamRequest* req) override;
  base::Result<PublishStreamResponse> PublishStream(const Ctx& ctx, PublishStreamRequest* req) override;
  base::Error RunStream(const Ctx& ctx, RunStreamRequest* req, StreamSender* sender) override;
  base::Result<ValidationResponse> ValidateAdmission(const Ctx& ctx, AdmissionRequest* req) override;
  base::Result<MutationResponse> MutateAdmission(const Ctx& ctx, AdmissionRequest* req) override;
  base::Result<ConversionResponse> ConvertObjects(const Ctx& ctx, ConversionRequest* req) override;

 private:
  // Owns the outermost link, and links built on BaseHandler keep their successors alive in turn.
  HandlerPtr handler_;
};

// Builds the chain so that middlewares[0] is outermost. Fails with
// "finalHandler cannot be nil" without a final handler.
base::Result<std::shared_ptr<MiddlewareHandler>> HandlerFromMiddlewares(
    HandlerPtr finalHandler, const std::vector<HandlerMiddlewarePtr>& middlewares);

}  // namespace backend
