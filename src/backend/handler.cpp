/*
 * Generates the forwarding methods of three handler classes by expanding one macro for each over
 * the shared operation list. A call enters at MiddlewareHandler, which refuses a null request,
 * derives the request context from ctx and the request's plugin context, and calls the head of the
 * chain. BaseHandler relays to its next handler, and Handlers dispatches to the capability's
 * field. Refused arguments come back as base::Error values, while an absent capability or next
 * handler throws std::logic_error.
 */
#include "backend/handler.h"

#include <stdexcept>

#include "backend/request_context.h"

namespace backend {

namespace {

template <class T>
T& need(const std::shared_ptr<T>& h, const char* what) {
  if (!h) throw std::logic_error(std::string("no handler for ") + what);
  return *h;
}

base::Error reqNil() { return base::Error::New("req cannot be nil"); }
base::Error senderNil() { return base::Error::New("sender cannot be nil"); }

// A null sender is refused; a chunked-data writer is passed on as it is.
base::Error checkSender(const ChunkedDataWriter*) { return {}; }
// Overload resolution prefers the plain function above for a ChunkedDataWriter pointer, so this
// null check applies to the other sender types.
template <class Sender>
base::Error checkSender(const Sender* sender) {
  return sender ? base::Error() : senderNil();
}

}  // namespace

// Handlers forwards each operation to the field of its capability.
#define PLUMA_HANDLERS_OPERATION(Cap, Op, Ret, Req, ...)                 \
  Ret Handlers::Op(PLUMA_OPERATION_PARAMS(Req, __VA_ARGS__)) {            \
    return need(Cap, #Op).Op(PLUMA_OPERATION_ARGS(ctx, __VA_ARGS__));     \
  }
PLUMA_HANDLER_OPERATIONS(PLUMA_HANDLERS_OPERATION)
#undef PLUMA_HANDLERS_OPERATION

BaseHandler::BaseHandler(HandlerPtr next) : next_(std::move(next)) {
  // Checked once here because the forwarders below dereference next_ without a test.
  if (!next_) throw std::logic_error("BaseHandler needs a next handler");
}

#define PLUMA_BASE_OPERATION(Cap, Op, Ret, Req, ...)                 \
  Ret BaseHandler::Op(PLUMA_OPERATION_PARAMS(Req, __VA_ARGS__)) {     \
    return next_->Op(PLUMA_OPERATION_ARGS(ctx, __VA_ARGS__));         \
  }
PLUMA_HANDLER_OPERATIONS(PLUMA_BASE_OPERATION)
#undef PLUMA_BASE_OPERATION

// The composed handler checks the arguments and derives the request context.
#define PLUMA_MIDDLEWARE_OPERATION(Cap, Op, Ret, Req, ...)                                              \
  Ret MiddlewareHandler::Op(PLUMA_OPERATION_PARAMS(Req, __VA_ARGS__)) {                                  \
    if (!req) return reqNil();                                                                           \
    __VA_OPT__(if (auto err = checkSender(sender)) return err;)                                          \
    return handler_->Op(PLUMA_OPERATION_ARGS(WithRequestContext(ctx, Endpoint##Op, req->PluginContext), \
                                             __VA_ARGS__));                                              \
  }
PLUMA_HANDLER_OPERATIONS(PLUMA_MIDDLEWARE_OPERATION)
#undef PLUMA_MIDDLEWARE_OPERATION

base::Result<std::shared_ptr<MiddlewareHandler>> HandlerFromMiddlewares(
    HandlerPtr finalHandler, const std::vector<HandlerMiddlewarePtr>& middlewares) {
  if (!finalHandler) return base::Error::New("finalHandler cannot be nil");
  HandlerPtr h = std::move(finalHandler);
  // Wraps from last to first: for {A, B}, h becomes B(final), then A(B(final)), so a call meets A
  // first. Null entries are skipped.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    if (*it) h = (*it)->CreateHandlerMiddleware(h);
  }
  // With no middlewares the head is finalHandler itself, still behind the argument checks.
  return std::make_shared<MiddlewareHandler>(std::move(h));
}

}  // namespace backend
