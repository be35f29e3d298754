// The JSON form of query responses: {"results":{"<refId>":{...}}} with
// ref ids in ascending order; each response writes "error" and
// "errorSource" (when failed), "status" (when valid, 200 for 0) and
// "frames" (when the frame list exists).
#pragma once

#include <string>
#include <string_view>

#include "backend/data.h"
#include "base/result.h"

namespace backend {

base::Result<std::string> MarshalDataResponseJSON(const DataResponse& r);
base::Result<DataResponse> UnmarshalDataResponseJSON(std::string_view text);
base::Result<std::string> MarshalQueryDataResponseJSON(const QueryDataResponse& r);
base::Result<QueryDataResponse> UnmarshalQueryDataResponseJSON(std::string_view text);

}  // namespace backend
