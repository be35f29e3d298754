/*
 * Routes each data source request to the instance that belongs to its plugin context. The usual
 * path is a lookup through im_, a runtime check that the instance implements the needed handler
 * interface, and then the forwarded call. An instance without that interface yields the
 * unimplemented error. A failed lookup is returned as an error, except where QueryData and
 * CheckHealth turn it into a response.
 */
#include "internal/automanagement/manager.h"

#include "experimental/status/classify.h"

namespace automanagement {

using namespace backend;

namespace {

base::Error unimplemented() { return status::GRPCStatusError(status::kGRPCUnimplemented, "unimplemented"); }

// Yields null when the instance does not implement Cap. The pointer is borrowed from inst, so the
// caller must keep inst alive while using it.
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
    // An error that names its source becomes a normal response, so that the source reaches the
    // caller. It is filed under the first query only: for queries A and B, just A gets an entry.
    // Without queries there is no RefID to use, and the plain error is returned.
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
  // A failed lookup is an answer to a health check, so it is reported as an ERROR status with the
  // message and not as a failed call.
  if (!inst.ok()) return CheckHealthResult{HealthStatus::ERROR, inst.error().Message(), ""};
  auto* h = capability<CheckHealthHandler>(*inst);
  if (!h) return unimplemented();
  return h->CheckHealth(ctx, req);
}

// Expands to a whole method body and relies on the names im_, ctx and req at the point of use.
// __VA_OPT__ adds the comma only when there is an extra argument such as a writer or sender.
#define PLUMA_FORWARD(Cap, Op, ...)                       \
  auto inst = im_->Get(ctx, req->PluginContext);         \
  if (!inst.ok()) return inst.error();                   \
  auto* h = capability<Cap>(*inst);                      \
  if (!h) return unimplemented();                        \
  return h->Op(ctx, req __VA_OPT__(, ) __VA_ARGS__);

base::Error Manager::QueryChunkedData(const Ctx& ctx, QueryChunkedDataRequest* req, ChunkedDataWriter* w) {
  PLUMA_FORWARD(QueryChunkedDataHandler, QueryChunkedData, w)
}
base::Error Manager::CallResource(const Ctx& ctx, CallResourceRequest* req, CallResourceResponseSender* sender) {
  PLUMA_FORWARD(CallResourceHandler, CallResource, sender)
}
base::Result<SubscribeStreamResponse> Manager::SubscribeStream(const Ctx& ctx, SubscribeStreamRequest* req) {
  PLUMA_FORWARD(StreamHandler, SubscribeStream)
}
base::Result<PublishStreamResponse> Manager::PublishStream(const Ctx& ctx, PublishStreamRequest* req) {
  PLUMA_FORWARD(StreamHandler, PublishStream)
}
base::Error Manager::RunStream(const Ctx& ctx, RunStreamRequest* req, StreamSender* sender) {
  PLUMA_FORWARD(StreamHandler, RunStream, sender)
}
#undef PLUMA_FORWARD

// Not served through instances.
base::Result<CollectMetricsResult> Manager::CollectMetrics(const Ctx&, CollectMetricsRequest*) { return unimplemented(); }
base::Result<ValidationResponse> Manager::ValidateAdmission(const Ctx&, AdmissionRequest*) { return unimplemented(); }
base::Result<MutationResponse> Manager::MutateAdmission(const Ctx&, AdmissionRequest*) { return unimplemented(); }
base::Result<ConversionResponse> Manager::ConvertObjects(const Ctx&, ConversionRequest*) { return unimplemented(); }

}  // namespace automanagement
