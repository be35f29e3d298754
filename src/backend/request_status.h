// The outcome of a handled request: ok, cancelled or error (a larger value
// is a worse outcome).
#pragma once

#include <string>

#include "backend/data.h"
#include "base/error.h"

namespace backend {

enum class RequestStatus : int { OK = 0, Cancelled = 1, Error = 2 };
inline constexpr RequestStatus RequestStatusOK = RequestStatus::OK;
inline constexpr RequestStatus RequestStatusCancelled = RequestStatus::Cancelled;
inline constexpr RequestStatus RequestStatusError = RequestStatus::Error;

// "ok", "cancelled", "error", or "" for other values.
std::string_view RequestStatusString(RequestStatus s);

// No error: ok; a cancellation: cancelled; otherwise error.
RequestStatus RequestStatusFromError(const base::Error& err);
RequestStatus RequestStatusFromQueryDataResponse(const QueryDataResponse* resp, const base::Error& err);

}  // namespace backend
