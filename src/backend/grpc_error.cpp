/*
 * Attaches the error source to a handler error in gRPC's rich status form, and turns errors into
 * the status that is sent. EnrichWithErrorSourceInfo must run first for the source to reach the
 * details that ToGRPCStatus copies out.
 */
#include "backend/grpc_error.h"

#include "experimental/status/classify.h"
#include "experimental/status/source.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"

namespace backend {

base::Error EnrichWithErrorSourceInfo(const base::Error& err) {
  if (!err) return err;
  std::string source;
  // Downstream is tested first and so wins for an error that matches both tests.
  if (status::IsDownstreamError(err)) {
    source = "downstream";
  } else if (status::HasSource(err, status::SourcePlugin)) {
    source = "plugin";
  } else {
    return err;
  }
  google::rpc::ErrorInfo info;
  (*info.mutable_metadata())["errorSource"] = source;
  google::rpc::Status st;
  st.set_code(grpc::StatusCode::UNKNOWN);
  st.set_message(err.Message());
  auto* any = st.add_details();
  // The detail is packed by hand, so this type URL must name the message serialised into the
  // value, or the receiver cannot unpack it.
  any->set_type_url("type.googleapis.com/google.rpc.ErrorInfo");
  std::string infoBytes;
  if (!info.SerializeToString(&infoBytes)) return err;
  any->set_value(std::move(infoBytes));
  std::string details;
  if (!st.SerializeToString(&details)) return err;
  // Keep the original chain testable beneath the status.
  auto d = std::make_shared<status::GRPCStatus>();
  d->code = grpc::StatusCode::UNKNOWN;
  d->message = err.Message();
  d->details = std::move(details);
  return err.WithDetail(d);
}

grpc::Status ToGRPCStatus(const base::Error& err) {
  if (!err) return grpc::Status::OK;
  if (auto* s = status::GRPCStatusOf(err))
    return grpc::Status(static_cast<grpc::StatusCode>(s->code), err.Message(), s->details);
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

}  // namespace backend
