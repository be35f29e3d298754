// The one list of the handler chain's capabilities and their operations.
// The capability interfaces, Handlers, BaseHandler, MiddlewareHandler, the
// observability middlewares, the automatic-management handler and the
// request conversions are all stamped from it, so adding an operation is one
// line here plus the code that gives it meaning.
//
// Each operation list calls X(Capability, Operation, Result, Request[, Sink])
// once per operation; the operation is
//   Result Operation(const Ctx& ctx, Request* req[, Sink* sender])
// with Request and Sink in namespace backend, Request converted from the
// pluginv2 message of the same name, and its endpoint name is
// Endpoint<Operation> (endpoint.h). Results are spelled in full so the lists
// expand in any namespace.
#pragma once

#define PLUMA_QUERY_DATA_OPERATIONS(X) \
  X(QueryDataHandler, QueryData, base::Result<backend::QueryDataResponsePtr>, QueryDataRequest)
#define PLUMA_QUERY_CHUNKED_DATA_OPERATIONS(X) \
  X(QueryChunkedDataHandler, QueryChunkedData, base::Error, QueryChunkedDataRequest, ChunkedDataWriter)
#define PLUMA_CHECK_HEALTH_OPERATIONS(X) \
  X(CheckHealthHandler, CheckHealth, base::Result<backend::CheckHealthResult>, CheckHealthRequest)
#define PLUMA_CALL_RESOURCE_OPERATIONS(X) \
  X(CallResourceHandler, CallResource, base::Error, CallResourceRequest, CallResourceResponseSender)
#define PLUMA_COLLECT_METRICS_OPERATIONS(X) \
  X(CollectMetricsHandler, CollectMetrics, base::Result<backend::CollectMetricsResult>, CollectMetricsRequest)
#define PLUMA_STREAM_OPERATIONS(X)                                                                           \
  X(StreamHandler, SubscribeStream, base::Result<backend::SubscribeStreamResponse>, SubscribeStreamRequest) \
  X(StreamHandler, PublishStream, base::Result<backend::PublishStreamResponse>, PublishStreamRequest)       \
  X(StreamHandler, RunStream, base::Error, RunStreamRequest, StreamSender)
#define PLUMA_ADMISSION_OPERATIONS(X)                                                                  \
  X(AdmissionHandler, ValidateAdmission, base::Result<backend::ValidationResponse>, AdmissionRequest) \
  X(AdmissionHandler, MutateAdmission, base::Result<backend::MutationResponse>, AdmissionRequest)
#define PLUMA_CONVERSION_OPERATIONS(X) \
  X(ConversionHandler, ConvertObjects, base::Result<backend::ConversionResponse>, ConversionRequest)
// Not an operation of Handler: the conversion adapter calls it directly.
#define PLUMA_QUERY_CONVERSION_OPERATIONS(X)                                                                        \
  X(QueryConversionHandler, ConvertQueryDataRequest, base::Result<backend::QueryConversionResponse>, QueryDataRequest)

// The capabilities of Handler, in the order of its bases and of the
// Handlers record: C(Capability, OPERATIONS).
#define PLUMA_HANDLER_CAPABILITIES(C)                            \
  C(QueryDataHandler, PLUMA_QUERY_DATA_OPERATIONS)               \
  C(QueryChunkedDataHandler, PLUMA_QUERY_CHUNKED_DATA_OPERATIONS) \
  C(CheckHealthHandler, PLUMA_CHECK_HEALTH_OPERATIONS)           \
  C(CallResourceHandler, PLUMA_CALL_RESOURCE_OPERATIONS)         \
  C(CollectMetricsHandler, PLUMA_COLLECT_METRICS_OPERATIONS)     \
  C(StreamHandler, PLUMA_STREAM_OPERATIONS)                      \
  C(AdmissionHandler, PLUMA_ADMISSION_OPERATIONS)                \
  C(ConversionHandler, PLUMA_CONVERSION_OPERATIONS)

// Every operation of Handler.
#define PLUMA_HANDLER_OPERATIONS(X)                                                                          \
  PLUMA_QUERY_DATA_OPERATIONS(X) PLUMA_QUERY_CHUNKED_DATA_OPERATIONS(X) PLUMA_CHECK_HEALTH_OPERATIONS(X)    \
  PLUMA_CALL_RESOURCE_OPERATIONS(X) PLUMA_COLLECT_METRICS_OPERATIONS(X) PLUMA_STREAM_OPERATIONS(X)          \
  PLUMA_ADMISSION_OPERATIONS(X) PLUMA_CONVERSION_OPERATIONS(X)

// The parameter list of an operation, and the arguments that pass it on
// with another context.
#define PLUMA_OPERATION_PARAMS(Req, ...) \
  const backend::Ctx& ctx, backend::Req* req __VA_OPT__(, backend::__VA_ARGS__* sender)
#define PLUMA_OPERATION_ARGS(c, ...) c, req __VA_OPT__(, sender)

// A declaration of the operation: `virtual` ... `= 0`, or ... `override`.
#define PLUMA_PURE_OPERATION(Cap, Op, Ret, Req, ...) virtual Ret Op(PLUMA_OPERATION_PARAMS(Req, __VA_ARGS__)) = 0;
#define PLUMA_OVERRIDE_OPERATION(Cap, Op, Ret, Req, ...) Ret Op(PLUMA_OPERATION_PARAMS(Req, __VA_ARGS__)) override;
