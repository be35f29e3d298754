/*
 * Serves plugin requests by passing them to the instance that belongs to the request's plugin
 * context. Each forwarded operation looks up the instance through im_, asks with a dynamic cast
 * whether it implements the matching handler, and calls that handler with the original request.
 * QueryData and CheckHealth are written out because they report a failed lookup in their own way;
 * the other operations are generated by macros.
 */
#include "internal/automanagement/manager.h"

#include "experimental/status/classify.h"

namespace automanagement {

using namespace backend;

namespace {

base::Error unimplemented() { return status::GRPCStatusError(status::kGRPCUnimplemented, "unimplemented"); }

// Gives null when the instance lacks the interface or is itself null. The pointer is borrowed from
// inst, so callers keep inst in scope until the handler returns.
template <class Cap>
Cap* capability(const instancemgmt::InstancePtr& inst) {
  return dynamic_cast<Cap*>(inst.get());
}

}  // namespace

base::Result<QueryDataResponsePtr> Manager::QueryData(const Ctx& ctx, QueryDataRequest* req) {
  auto inst = im_->Get(ctx, req->PluginContext);
  if (!inst.ok()) {
    const base::Error& err = inst.error();
    std::string source = err.Source();
    // An error with a known source becomes the response of the first query, and the call itself
    // succeeds; with queries A and B, only A gets an entry. Without a source or without queries,
    // the whole call fails.
    if (!req->Queries.empty() && !source.empty()) {
      auto resp = NewQueryDataResponse();
      DataResponse dr;
      dr.Error = err;
      dr.ErrorSource = source;
      resp->Responses[req->Queries.front().RefID] = std::move(dr);
      return resp;
    }
    return err;
  }
  auto* h = capability<QueryDataHandler>(*inst);
  if (!h) return unimplemented();
  return h->QueryData(ctx, req);
}

base::Result<CheckHealthResult> Manager::CheckHealth(const Ctx& ctx, CheckHealthRequest* req) {
  auto inst = im_->Get(ctx, req->PluginContext);
  // A failed lookup is a health result with status ERROR, not a failed call, so its message
  // reaches the caller as the health message. A missing handler is still an error.
  if (!inst.ok()) return CheckHealthResult{HealthStatus::ERROR, inst.error().Message(), ""};
  auto* h = capability<CheckHealthHandler>(*inst);
  if (!h) return unimplemented();
  return h->CheckHealth(ctx, req);
}

// The instance's own operation, or "unimplemented" when it lacks the
// capability; a failed lookup is returned as it is.
#define PLUMA_FORWARD(Cap, Op, Ret, Req, ...)                           \
  Ret Manager::Op(PLUMA_OPERATION_PARAMS(Req, __VA_ARGS__)) {            \
    auto inst = im_->Get(ctx, req->PluginContext);                      \
    if (!inst.ok()) return inst.error();                                \
    auto* h = capability<Cap>(*inst);                                   \
    if (!h) return unimplemented();                                     \
    return h->Op(PLUMA_OPERATION_ARGS(ctx, __VA_ARGS__));               \
  }
// Unlike in QueryData, a lookup error here ends the call even when it carries a source.
PLUMA_QUERY_CHUNKED_DATA_OPERATIONS(PLUMA_FORWARD)
PLUMA_CALL_RESOURCE_OPERATIONS(PLUMA_FORWARD)
PLUMA_STREAM_OPERATIONS(PLUMA_FORWARD)
#undef PLUMA_FORWARD

// Not served through instances.
#define PLUMA_UNIMPLEMENTED(Cap, Op, Ret, Req, ...)                 \
  Ret Manager::Op(PLUMA_OPERATION_PARAMS(Req, __VA_ARGS__)) {        \
    (void)ctx;                                                       \
    (void)req;                                                       \
    __VA_OPT__((void)sender;)                                        \
    return unimplemented();                                          \
  }
PLUMA_COLLECT_METRICS_OPERATIONS(PLUMA_UNIMPLEMENTED)
PLUMA_ADMISSION_OPERATIONS(PLUMA_UNIMPLEMENTED)
PLUMA_CONVERSION_OPERATIONS(PLUMA_UNIMPLEMENTED)
#undef PLUMA_UNIMPLEMENTED

}  // namespace automanagement
