#include "backend/request_status.h"

#include "experimental/status/classify.h"

namespace backend {

std::string_view RequestStatusString(RequestStatus s) {
  switch (s) {
    case RequestStatus::OK: return "ok";
    case RequestStatus::Cancelled: return "cancelled";
    case RequestStatus::Error: return "error";
  }
  return "";
}

RequestStatus RequestStatusFromError(const base::Error& err) {
  if (!err) return RequestStatus::OK;
  return status::IsCancelledError(err) ? RequestStatus::Cancelled : RequestStatus::Error;
}

RequestStatus RequestStatusFromQueryDataResponse(const QueryDataResponse* resp, const base::Error& err) {
  if (err) return RequestStatusFromError(err);
  if (!resp) return RequestStatus::OK;
  RequestStatus out = RequestStatus::OK;
  for (const auto& [refID, dr] : resp->Responses) {
    if (!dr.Error) continue;
    RequestStatus s = RequestStatusFromError(dr.Error);
    if (s > out) out = s;
    if (out == RequestStatus::Error) break;
  }
  return out;
}

}  // namespace backend
