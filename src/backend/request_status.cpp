/*
 * Reduces errors and query responses to one RequestStatus. A whole-request error decides alone;
 * otherwise the worst status among the single responses counts.
 */
#include "backend/request_status.h"

#include "experimental/status/classify.h"

namespace backend {

std::string_view RequestStatusString(RequestStatus s) {
  switch (s) {
    case RequestStatusOK: return "ok";
    case RequestStatusCancelled: return "cancelled";
    case RequestStatusError: return "error";
  }
  return "";
}

RequestStatus RequestStatusFromError(const base::Error& err) {
  if (!err) return RequestStatusOK;
  return status::IsCancelledError(err) ? RequestStatusCancelled : RequestStatusError;
}

RequestStatus RequestStatusFromQueryDataResponse(const QueryDataResponse* resp, const base::Error& err) {
  if (err) return RequestStatusFromError(err);
  // No response and no error counts as ok.
  if (!resp) return RequestStatusOK;
  RequestStatus out = RequestStatusOK;
  for (const auto& [refID, dr] : resp->Responses) {
    if (!dr.Error) continue;
    RequestStatus s = RequestStatusFromError(dr.Error);
    // Relies on the enumerator order: cancelled (1) followed by error (2) gives error, and nothing
    // can exceed that, hence the early break.
    if (s > out) out = s;
    if (out == RequestStatusError) break;
  }
  return out;
}

}  // namespace backend
