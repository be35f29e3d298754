// The outcome of a handled request: ok, cancelled or error (a larger value
// is a worse outcome).
#pragma once

#include <string>

#include "backend/data.h"
#include "base/error.h"

namespace backend {

// A handled request's outcome; a larger value is a worse outcome. The
// enumerators keep their documented names, so the enumeration is not scoped.
enum RequestStatus : int { RequestStatusOK = 0, RequestStatusCancelled = 1, RequestStatusError = 2 };

// "ok", "cancelled", "error", or "" for other values.
std::string_view RequestStatusString(RequestStatus s);

// No error: ok; a cancellation: cancelled; otherwise error.
RequestStatus RequestStatusFromError(const base::Error& err);
RequestStatus RequestStatusFromQueryDataResponse(const QueryDataResponse* resp, const base::Error& err);

}  // namespace backend
