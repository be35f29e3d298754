/*
 * Routes each plugin call through a chain of middlewares to the handler registered for that kind
 * of call. HandlerFromMiddlewares builds the chain from its end and puts a MiddlewareHandler at
 * its head. The head refuses a null request, adds the endpoint and the request's plugin context to
 * the call context, and passes the call on. BaseHandler is a link that hands each call unchanged
 * to the next handler. Handlers picks the member that serves the call and throws when that member
 * is empty.
 */
#include "backend/handler.h"

#include <stdexcept>

#include "backend/request_context.h"

namespace backend {

namespace {

// Gives the handler behind a pointer, or throws std::logic_error when the pointer is empty. The
// second argument only names the call in the message, as in "no handler for QueryData". The result
// is a reference into what the shared pointer owns, so it must not outlive that pointer.
template <class T>
T& need(const std::shared_ptr<T>& h, const char* what) {
  if (!h) throw std::logic_error(std::string("no handler for ") + what);
  return *h;
}

// Both helpers return a plain base::Error, which converts to base::Result in the methods that
// return one, so the two kinds of method share the same texts.
base::Error reqNil() { return base::Error::New("req cannot be nil"); }
base::Error senderNil() { return base::Error::New("sender cannot be nil"); }

}  // namespace

// --- Handlers ---------------------------------------------------------------

base::Result<QueryDataResponsePtr> Handlers::QueryData(const Ctx& ctx, QueryDataRequest* req) {
  // A missing handler leaves this method as an exception, not as an error in the result, so a
  // caller that only checks the result does not catch it.
  return need(QueryDataHandler, "QueryData").QueryData(ctx, req);
}
base::Error Handlers::QueryChunkedData(const Ctx& ctx, QueryChunkedDataRequest* req, ChunkedDataWriter* w) {
  return need(QueryChunkedDataHandler, "QueryChunkedData").QueryChunkedData(ctx, req, w);
}
base::Result<CheckHealthResult> Handlers::CheckHealth(const Ctx& ctx, CheckHealthRequest* req) {
  return need(CheckHealthHandler, "CheckHealth").CheckHealth(ctx, req);
}
base::Error Handlers::CallResource(const Ctx& ctx, CallResourceRequest* req, CallResourceResponseSender* sender) {
  return need(CallResourceHandler, "CallResource").CallResource(ctx, req, sender);
}
base::Result<CollectMetricsResult> Handlers::CollectMetrics(const Ctx& ctx, CollectMetricsRequest* req) {
  return need(CollectMetricsHandler, "CollectMetrics").CollectMetrics(ctx, req);
}
// The three stream calls share StreamHandler: when it is empty, subscribing, publishing and
// running all throw, each under its own name.
base::Result<SubscribeStreamResponse> Handlers::SubscribeStream(const Ctx& ctx, SubscribeStreamRequest* req) {
  return need(StreamHandler, "SubscribeStream").SubscribeStream(ctx, req);
}
base::Result<PublishStreamResponse> Handlers::PublishStream(const Ctx& ctx, PublishStreamRequest* req) {
  return need(StreamHandler, "PublishStream").PublishStream(ctx, req);
}
base::Error Handlers::RunStream(const Ctx& ctx, RunStreamRequest* req, StreamSender* sender) {
  return need(StreamHandler, "RunStream").RunStream(ctx, req, sender);
}
// Validation and mutation likewise depend on one member, AdmissionHandler, so they are either both
// served or both missing.
base::Result<ValidationResponse> Handlers::ValidateAdmission(const Ctx& ctx, AdmissionRequest* req) {
  return need(AdmissionHandler, "ValidateAdmission").ValidateAdmission(ctx, req);
}
base::Result<MutationResponse> Handlers::MutateAdmission(const Ctx& ctx, AdmissionRequest* req) {
  return need(AdmissionHandler, "MutateAdmission").MutateAdmission(ctx, req);
}
base::Result<ConversionResponse> Handlers::ConvertObjects(const Ctx& ctx, ConversionRequest* req) {
  return need(ConversionHandler, "ConvertObjects").ConvertObjects(ctx, req);
}

// --- BaseHandler ------------------------------------------------------------

BaseHandler::BaseHandler(HandlerPtr next) : next_(std::move(next)) {
  // Tests the member because the parameter has already been moved from and is empty by now.
  // Refusing null here lets the forwarding methods below use next_ without a check.
  if (!next_) throw std::logic_error("BaseHandler needs a next handler");
}

// The request pointer is passed on as it came, null included; the null check belongs to
// MiddlewareHandler at the head of the chain.
base::Result<QueryDataResponsePtr> BaseHandler::QueryData(const Ctx& ctx, QueryDataRequest* req) {
  return next_->QueryData(ctx, req);
}
base::Error BaseHandler::QueryChunkedData(const Ctx& ctx, QueryChunkedDataRequest* req, ChunkedDataWriter* w) {
  return next_->QueryChunkedData(ctx, req, w);
}
base::Result<CheckHealthResult> BaseHandler::CheckHealth(const Ctx& ctx, CheckHealthRequest* req) {
  return next_->CheckHealth(ctx, req);
}
base::Error BaseHandler::CallResource(const Ctx& ctx, CallResourceRequest* req, CallResourceResponseSender* sender) {
  return next_->CallResource(ctx, req, sender);
}
base::Result<CollectMetricsResult> BaseHandler::CollectMetrics(const Ctx& ctx, CollectMetricsRequest* req) {
  return next_->CollectMetrics(ctx, req);
}
base::Result<SubscribeStreamResponse> BaseHandler::SubscribeStream(const Ctx& ctx, SubscribeStreamRequest* req) {
  return next_->SubscribeStream(ctx, req);
}
base::Result<PublishStreamResponse> BaseHandler::PublishStream(const Ctx& ctx, PublishStreamRequest* req) {
  return next_->PublishStream(ctx, req);
}
// The sender goes down the chain as the same pointer, so what a later handler sends through it
// does not pass back through this link.
base::Error BaseHandler::RunStream(const Ctx& ctx, RunStreamRequest* req, StreamSender* sender) {
  return next_->RunStream(ctx, req, sender);
}
base::Result<ValidationResponse> BaseHandler::ValidateAdmission(const Ctx& ctx, AdmissionRequest* req) {
  return next_->ValidateAdmission(ctx, req);
}
base::Result<MutationResponse> BaseHandler::MutateAdmission(const Ctx& ctx, AdmissionRequest* req) {
  return next_->MutateAdmission(ctx, req);
}
base::Result<ConversionResponse> BaseHandler::ConvertObjects(const Ctx& ctx, ConversionRequest* req) {
  return next_->ConvertObjects(ctx, req);
}

// --- MiddlewareHandler ------------------------------------------------------

base::Result<QueryDataResponsePtr> MiddlewareHandler::QueryData(const Ctx& ctx, QueryDataRequest* req) {
  // Has to come before the next line, which reads the plugin context out of the request.
  if (!req) return reqNil();
  // The handlers further on get the extended context, not the caller's. The endpoint constant must
  // match the method, because it is what the context records about the call.
  return handler_->QueryData(WithRequestContext(ctx, EndpointQueryData, req->PluginContext), req);
}
base::Error MiddlewareHandler::QueryChunkedData(const Ctx& ctx, QueryChunkedDataRequest* req, ChunkedDataWriter* w) {
  if (!req) return reqNil();
  return handler_->QueryChunkedData(WithRequestContext(ctx, EndpointQueryChunkedData, req->PluginContext), req, w);
}
base::Result<CheckHealthResult> MiddlewareHandler::CheckHealth(const Ctx& ctx, CheckHealthRequest* req) {
  if (!req) return reqNil();
  return handler_->CheckHealth(WithRequestContext(ctx, EndpointCheckHealth, req->PluginContext), req);
}
base::Error MiddlewareHandler::CallResource(const Ctx& ctx, CallResourceRequest* req,
                                            CallResourceResponseSender* sender) {
  // The request is tested first, so when both pointers are null the answer is "req cannot be nil".
  if (!req) return reqNil();
  if (!sender) return senderNil();
  return handler_->CallResource(WithRequestContext(ctx, EndpointCallResource, req->PluginContext), req, sender);
}
base::Result<CollectMetricsResult> MiddlewareHandler::CollectMetrics(const Ctx& ctx, CollectMetricsRequest* req) {
  if (!req) return reqNil();
  return handler_->CollectMetrics(WithRequestContext(ctx, EndpointCollectMetrics, req->PluginContext), req);
}
base::Result<SubscribeStreamResponse> MiddlewareHandler::SubscribeStream(const Ctx& ctx, SubscribeStreamRequest* req) {
  if (!req) return reqNil();
  return handler_->SubscribeStream(WithRequestContext(ctx, EndpointSubscribeStream, req->PluginContext), req);
}
base::Result<PublishStreamResponse> MiddlewareHandler::PublishStream(const Ctx& ctx, PublishStreamRequest* req) {
  if (!req) return reqNil();
  return handler_->PublishStream(WithRequestContext(ctx, EndpointPublishStream, req->PluginContext), req);
}
base::Error MiddlewareHandler::RunStream(const Ctx& ctx, RunStreamRequest* req, StreamSender* sender) {
  if (!req) return reqNil();
  // Refused before the chain starts, so no middleware begins work for a stream that has nowhere to
  // send.
  if (!sender) return senderNil();
  return handler_->RunStream(WithRequestContext(ctx, EndpointRunStream, req->PluginContext), req, sender);
}
base::Result<ValidationResponse> MiddlewareHandler::ValidateAdmission(const Ctx& ctx, AdmissionRequest* req) {
  if (!req) return reqNil();
  return handler_->ValidateAdmission(WithRequestContext(ctx, EndpointValidateAdmission, req->PluginContext), req);
}
base::Result<MutationResponse> MiddlewareHandler::MutateAdmission(const Ctx& ctx, AdmissionRequest* req) {
  if (!req) return reqNil();
  // Both admission calls take the same request type, so the endpoint in the context is what tells
  // a mutation from a validation.
  return handler_->MutateAdmission(WithRequestContext(ctx, EndpointMutateAdmission, req->PluginContext), req);
}
base::Result<ConversionResponse> MiddlewareHandler::ConvertObjects(const Ctx& ctx, ConversionRequest* req) {
  if (!req) return reqNil();
  return handler_->ConvertObjects(WithRequestContext(ctx, EndpointConvertObjects, req->PluginContext), req);
}

// Builds the chain so that the first middleware in the list is the outermost. With middlewares {A,
// B, C} and final handler F the loop makes C(F), then B(C(F)), then A(B(C(F))), and a call meets
// A, B, C and F in that order. An empty list leaves just F behind the head.
base::Result<std::shared_ptr<MiddlewareHandler>> HandlerFromMiddlewares(
    HandlerPtr finalHandler, const std::vector<HandlerMiddlewarePtr>& middlewares) {
  // Reported as an error value, unlike the exception BaseHandler throws for a missing next
  // handler.
  if (!finalHandler) return base::Error::New("finalHandler cannot be nil");
  HandlerPtr h = std::move(finalHandler);
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    // A null entry is skipped and the chain closes over the gap: {A, null, C} gives A(C(F)).
    if (*it) h = (*it)->CreateHandlerMiddleware(h);
  }
  // The head goes on last, outside the first middleware, so that the request context is set and
  // null requests are refused before any middleware runs.
  return std::make_shared<MiddlewareHandler>(std::move(h));
}

}  // namespace backend
