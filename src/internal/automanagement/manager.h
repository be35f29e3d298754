// The handler behind the chain: finds the data source's instance and calls
// the requested capability on it.
#pragma once

#include "backend/handler.h"
#include "backend/instancemgmt/instance.h"

namespace automanagement {

// Serves as request handler and as instance manager at once. The InstanceManager half passes
// straight through to the wrapped manager, while the Handler half asks that manager for the
// instance on every call. No instance is kept here, so lifetime and replacement of instances stay
// the wrapped manager's concern.
class Manager final : public backend::Handler, public instancemgmt::InstanceManager {
 public:
  explicit Manager(instancemgmt::InstanceManagerPtr im) : im_(std::move(im)) {}

  base::Result<instancemgmt::InstancePtr> Get(const base::Context& ctx, const backend::PluginContext& pc) override {
    return im_->Get(ctx, pc);
  }
  base::Error Do(const base::Context& ctx, const backend::PluginContext& pc,
                 const instancemgmt::InstanceCallbackFunc& fn) override {
    return im_->Do(ctx, pc, fn);
  }

  using Ctx = backend::Ctx;
  // A lookup error that carries a source can come back as a successful result holding an error
  // response for the first query, so callers must check the responses as well as the result.
  base::Result<backend::QueryDataResponsePtr> QueryData(const Ctx& ctx, backend::QueryDataRequest* req) override;
  base::Error QueryChunkedData(const Ctx& ctx, backend::QueryChunkedDataRequest* req,
                               backend::ChunkedDataWriter* w) override;
  // A failed lookup comes back as a result with ERROR status, not as an error.
  base::Result<backend::CheckHealthResult> CheckHealth(const Ctx& ctx, backend::CheckHealthRequest* req) override;
  base::Error CallResource(const Ctx& ctx, backend::CallResourceRequest* req,
                           backend::CallResourceResponseSender* sender) override;
  // Answers unimplemented without looking up an instance, as do the admission and conversion
  // methods below.
  base::Result<backend::CollectMetricsResult> CollectMetrics(const Ctx& ctx, backend::CollectMetricsRequest* req) override;
  base::Result<backend::SubscribeStreamResponse> SubscribeStream(const Ctx& ctx,
                                                                 backend::SubscribeStreamRequest* req) override;
  base::Result<backend::PublishStreamResponse> PublishStream(const Ctx& ctx, backend::PublishStreamRequest* req) override;
  base::Error RunStream(const Ctx& ctx, backend::RunStreamRequest* req, backend::StreamSender* sender) override;
  base::Result<backend::ValidationResponse> ValidateAdmission(const Ctx& ctx, backend::AdmissionRequest* req) override;
  base::Result<backend::MutationResponse> MutateAdmission(const Ctx& ctx, backend::AdmissionRequest* req) override;
  base::Result<backend::ConversionResponse> ConvertObjects(const Ctx& ctx, backend::ConversionRequest* req) override;

 private:
  // Dereferenced without a check by every method that looks up an instance, so the constructor
  // must be given a non-null manager.
  instancemgmt::InstanceManagerPtr im_;
};

}  // namespace automanagement
