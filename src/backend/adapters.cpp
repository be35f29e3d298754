#include "backend/adapters.h"

#include "backend/chunked_data_writer.h"
#include "backend/convert_from_protobuf.h"
#include "backend/convert_to_protobuf.h"
#include "backend/grpc_error.h"
#include "backend/grpcplugin/call_context.h"
#include "backend/query_conversion.h"
#include "backend/tracing/grpc_carrier.h"
#include "base/answer_budget.h"
#include "base/memory_release.h"
#include "experimental/status/classify.h"

namespace backend {

namespace {

base::Error streamClosed() { return base::Error::New("failed to send message: stream closed"); }

grpc::Status notImplemented() { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented"); }

// One host-protocol call: its request context, made from the gRPC call, in
// the call's server span.
template <class Body>
grpc::Status serveCall(grpc::ServerContext* sctx, std::string_view fullMethod, Body&& body) {
  grpcplugin::CallContext call(sctx);
  return ServeInServerSpan(call.ctx(), tracing::GrpcMetadataCarrier(sctx->client_metadata()), fullMethod,
                           std::forward<Body>(body));
}

// A unary call that one handler operation answers: "not implemented"
// without the handler, else the converted request, the operation's error as
// it is or its converted answer.
template <class H, class ProtoReq, class ProtoResp, class Op>
grpc::Status unaryCall(grpc::ServerContext* sctx, std::string_view fullMethod, H* handler,
                       const ProtoReq& preq, ProtoResp* resp, Op op) {
  return serveCall(sctx, fullMethod, [&](const base::Context& ctx) {
    if (!handler) return notImplemented();
    auto req = convert::FromProto(preq);
    auto res = (handler->*op)(ctx, &req);
    if (!res.ok()) return ToGRPCStatus(res.error());
    convert::ToProto(*res, resp);
    return grpc::Status::OK;
  });
}

}  // namespace

// --- diagnostics ------------------------------------------------------------

grpc::Status diagnosticsSDKAdapter::CheckHealth(grpc::ServerContext* sctx, const pluginv2::CheckHealthRequest& preq,
                                                pluginv2::CheckHealthResponse* resp) {
  return serveCall(sctx, "/pluginv2.Diagnostics/CheckHealth", [&](const base::Context& ctx) {
    if (!checkHealthHandler_) {
      resp->set_status(pluginv2::CheckHealthResponse_HealthStatus_OK);
      return grpc::Status::OK;
    }
    CheckHealthRequest req = convert::FromProto(preq);
    auto res = checkHealthHandler_->CheckHealth(ctx, &req);
    if (!res.ok()) return ToGRPCStatus(res.error());
    convert::ToProto(*res, resp);
    return grpc::Status::OK;
  });
}

grpc::Status diagnosticsSDKAdapter::CollectMetrics(grpc::ServerContext* sctx, const pluginv2::CollectMetricsRequest&,
                                                   pluginv2::CollectMetricsResponse* resp) {
  return serveCall(sctx, "/pluginv2.Diagnostics/CollectMetrics", [&](const base::Context&) {
    auto payload = metricGatherer_ ? metricGatherer_() : base::Result<std::string>(std::string());
    if (!payload.ok()) return ToGRPCStatus(payload.error());
    resp->mutable_metrics()->set_prometheus(std::move(payload).value());
    return grpc::Status::OK;
  });
}

// --- data -------------------------------------------------------------------

grpc::Status dataSDKAdapter::QueryData(grpc::ServerContext* sctx, const pluginv2::QueryDataRequest& preq,
                                       pluginv2::QueryDataResponse* resp) {
  auto st = serveCall(sctx, "/pluginv2.Data/QueryData", [&](const base::Context& ctx) {
    if (!queryDataHandler_) return notImplemented();
    // The request message is the server's, made for this call and read by
    // nothing after this: its strings are moved into the request model.
    return queryData(ctx, convert::FromProto(std::move(const_cast<pluginv2::QueryDataRequest&>(preq))), resp);
  });
  if (resp->ByteSizeLong() >= base::kLargeAnswerBytes) base::ReleaseFreedMemorySoon();
  return st;
}

grpc::Status dataSDKAdapter::QueryDataWithContext(const base::Context& ctx, const pluginv2::QueryDataRequest& preq,
                                                  pluginv2::QueryDataResponse* resp) {
  if (!queryDataHandler_) return notImplemented();
  return queryData(ctx, convert::FromProto(preq), resp);
}

grpc::Status dataSDKAdapter::queryData(const base::Context& ctx, QueryDataRequest req,
                                       pluginv2::QueryDataResponse* resp) {
  auto res = queryDataHandler_->QueryData(ctx, &req);
  if (!res.ok()) return ToGRPCStatus(EnrichWithErrorSourceInfo(res.error()));
  if (!*res)
    return grpc::Status(grpc::StatusCode::UNKNOWN, "both response and error are nil, but one must be provided");
  // An answer for a call that has ended is dropped instead of serialized
  // for nobody; a large one gives its memory back soon.
  auto dropped = [&] {
    if (resp->ByteSizeLong() >= base::kLargeAnswerBytes) base::ReleaseFreedMemorySoon();
    resp->Clear();
    return grpc::Status(grpc::StatusCode::CANCELLED, "encoding stopped: " + ctx.Err().Message());
  };
  try {
    // Encoding stops with the call too (and counts toward the memory of
    // all answers in flight; its own bound was the framing's).
    base::AnswerScope encoding(&ctx, 0, base::AnswerLimits{0, 0});
    if (auto err = convert::ToProto(**res, req.Format, resp)) return ToGRPCStatus(err);
  } catch (const base::AnswerStopped&) {
    return dropped();
  }
  if (ctx.Done()) return dropped();
  return grpc::Status::OK;
}

grpc::Status dataSDKAdapter::QueryChunkedData(grpc::ServerContext* sctx, const pluginv2::QueryChunkedDataRequest& preq,
                                              grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* writer) {
  return serveCall(sctx, "/pluginv2.Data/QueryChunkedData", [&](const base::Context& ctx) {
    if (!queryChunkedDataHandler_) {
      pluginv2::QueryChunkedDataResponse msg;
      msg.set_status(501);
      writer->Write(msg);
      return grpc::Status::OK;
    }
    QueryChunkedDataRequest req = convert::FromProto(preq);
    chunkedDataWriter w(req.Format, [writer](const pluginv2::QueryChunkedDataResponse& msg) {
      return writer->Write(msg) ? base::Error() : streamClosed();
    });
    if (auto err = queryChunkedDataHandler_->QueryChunkedData(ctx, &req, &w))
      return ToGRPCStatus(EnrichWithErrorSourceInfo(err));
    return grpc::Status::OK;
  });
}

// --- resource ---------------------------------------------------------------

grpc::Status resourceSDKAdapter::CallResource(grpc::ServerContext* sctx, const pluginv2::CallResourceRequest& preq,
                                              grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) {
  return serveCall(sctx, "/pluginv2.Resource/CallResource", [&](const base::Context& ctx) {
    if (!callResourceHandler_) {
      pluginv2::CallResourceResponse msg;
      msg.set_code(501);
      writer->Write(msg);
      return grpc::Status::OK;
    }
    CallResourceRequest req = convert::FromProto(preq);
    CallResourceResponseSenderFunc sender([writer](const CallResourceResponse& r) {
      pluginv2::CallResourceResponse msg;
      convert::ToProto(r, &msg);
      return writer->Write(msg) ? base::Error() : streamClosed();
    });
    if (auto err = callResourceHandler_->CallResource(ctx, &req, &sender)) return ToGRPCStatus(err);
    return grpc::Status::OK;
  });
}

// --- stream -----------------------------------------------------------------

namespace {
// Sends each packet of a running stream on the call's stream.
class runStreamServer final : public StreamPacketSender {
 public:
  explicit runStreamServer(grpc::ServerWriter<pluginv2::StreamPacket>* w) : w_(w) {}
  base::Error Send(const StreamPacket& p) override {
    pluginv2::StreamPacket msg;
    convert::ToProto(p, &msg);
    return w_->Write(msg) ? base::Error() : streamClosed();
  }

 private:
  grpc::ServerWriter<pluginv2::StreamPacket>* w_;
};
}  // namespace

grpc::Status streamSDKAdapter::SubscribeStream(grpc::ServerContext* sctx, const pluginv2::SubscribeStreamRequest& preq,
                                               pluginv2::SubscribeStreamResponse* resp) {
  return unaryCall(sctx, "/pluginv2.Stream/SubscribeStream", streamHandler_.get(), preq, resp,
                   &StreamHandler::SubscribeStream);
}

grpc::Status streamSDKAdapter::PublishStream(grpc::ServerContext* sctx, const pluginv2::PublishStreamRequest& preq,
                                             pluginv2::PublishStreamResponse* resp) {
  return unaryCall(sctx, "/pluginv2.Stream/PublishStream", streamHandler_.get(), preq, resp,
                   &StreamHandler::PublishStream);
}

grpc::Status streamSDKAdapter::RunStream(grpc::ServerContext* sctx, const pluginv2::RunStreamRequest& preq,
                                         grpc::ServerWriter<pluginv2::StreamPacket>* writer) {
  return serveCall(sctx, "/pluginv2.Stream/RunStream", [&](const base::Context& ctx) {
    if (!streamHandler_) return notImplemented();
    RunStreamRequest req = convert::FromProto(preq);
    runStreamServer packets(writer);
    StreamSender sender(&packets);
    if (auto err = streamHandler_->RunStream(ctx, &req, &sender)) return ToGRPCStatus(err);
    return grpc::Status::OK;
  });
}

// --- admission --------------------------------------------------------------

grpc::Status admissionSDKAdapter::ValidateAdmission(grpc::ServerContext* sctx, const pluginv2::AdmissionRequest& preq,
                                                    pluginv2::ValidationResponse* resp) {
  return unaryCall(sctx, "/pluginv2.AdmissionControl/ValidateAdmission", handler_.get(), preq, resp,
                   &AdmissionHandler::ValidateAdmission);
}

grpc::Status admissionSDKAdapter::MutateAdmission(grpc::ServerContext* sctx, const pluginv2::AdmissionRequest& preq,
                                                  pluginv2::MutationResponse* resp) {
  return unaryCall(sctx, "/pluginv2.AdmissionControl/MutateAdmission", handler_.get(), preq, resp,
                   &AdmissionHandler::MutateAdmission);
}

// --- conversion -------------------------------------------------------------

base::Result<ConversionResponse> conversionSDKAdapter::Convert(const base::Context& ctx, ConversionRequest* req) {
  if (queryConversionHandler_) {
    auto queries = QueryRequestsFromObjects(*req);
    if (queries.ok()) {
      ConversionResponse out;
      out.UID = req->UID;
      for (auto& q : *queries) {
        auto converted = queryConversionHandler_->ConvertQueryDataRequest(ctx, &q);
        if (!converted.ok()) return converted.error();
        for (const auto& v : converted->Queries) {
          auto obj = QueryToRawObject(v);
          if (!obj.ok()) return obj.error();
          out.Objects.push_back(std::move(obj).value());
        }
        if (converted->Result) out.Result = converted->Result;
      }
      return out;
    }
  }
  if (!handler_) return status::GRPCStatusError(status::kGRPCUnimplemented, "not implemented");
  return handler_->ConvertObjects(ctx, req);
}

grpc::Status conversionSDKAdapter::ConvertObjects(grpc::ServerContext* sctx, const pluginv2::ConversionRequest& preq,
                                                  pluginv2::ConversionResponse* resp) {
  return serveCall(sctx, "/pluginv2.ResourceConversion/ConvertObjects", [&](const base::Context& ctx) {
    ConversionRequest req = convert::FromProto(preq);
    auto res = Convert(ctx, &req);
    if (!res.ok()) return ToGRPCStatus(res.error());
    convert::ToProto(*res, resp);
    return grpc::Status::OK;
  });
}

}  // namespace backend
