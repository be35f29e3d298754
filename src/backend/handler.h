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
#include "backend/capabilities.h"
#include "backend/data.h"
#include "backend/diagnostics.h"
#include "backend/resource.h"
#include "backend/stream.h"
#include "base/context.h"
#include "base/result.h"

namespace backend {

using Ctx = base::Context;

// The capability interfaces (QueryDataHandler, QueryChunkedDataHandler,
// CheckHealthHandler, CallResourceHandler, CollectMetricsHandler,
// StreamHandler, AdmissionHandler, ConversionHandler and
// QueryConversionHandler), one pure operation per entry of capabilities.h.
// A QueryData answer of a null response with no error is a handler fault,
// reported by the callers.
#define PLUMA_DECLARE_CAPABILITY(Cap, OPERATIONS) \
  class Cap {                                     \
   public:                                        \
    virtual ~Cap() = default;                     \
    OPERATIONS(PLUMA_PURE_OPERATION)              \
  };
PLUMA_HANDLER_CAPABILITIES(PLUMA_DECLARE_CAPABILITY)
PLUMA_DECLARE_CAPABILITY(QueryConversionHandler, PLUMA_QUERY_CONVERSION_OPERATIONS)
#undef PLUMA_DECLARE_CAPABILITY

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
#define PLUMA_CAPABILITY_FIELD(Cap, OPERATIONS) std::shared_ptr<backend::Cap> Cap;
  PLUMA_HANDLER_CAPABILITIES(PLUMA_CAPABILITY_FIELD)
#undef PLUMA_CAPABILITY_FIELD

  PLUMA_HANDLER_OPERATIONS(PLUMA_OVERRIDE_OPERATION)
};

// Forwards every operation unchanged to next; middlewares derive from it and
// override what they care about.
class BaseHandler : public Handler {
 public:
  // Takes shared ownership of the following handler, which therefore lives at least as long as
  // this link.
  explicit BaseHandler(HandlerPtr next);

  PLUMA_HANDLER_OPERATIONS(PLUMA_OVERRIDE_OPERATION)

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

  PLUMA_HANDLER_OPERATIONS(PLUMA_OVERRIDE_OPERATION)

 private:
  // Owns the outermost link, and links built on BaseHandler keep their successors alive in turn.
  HandlerPtr handler_;
};

// Builds the chain so that middlewares[0] is outermost. Fails with
// "finalHandler cannot be nil" without a final handler.
base::Result<std::shared_ptr<MiddlewareHandler>> HandlerFromMiddlewares(
    HandlerPtr finalHandler, const std::vector<HandlerMiddlewarePtr>& middlewares);

}  // namespace backend
